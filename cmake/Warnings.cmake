# Strict warnings, as errors, for the project's own targets only; third-party
# headers come in as SYSTEM includes and stay out of it.
function(ondrapel_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
        -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Werror)
endfunction()
