# The hardening Debian builds its packages with (dpkg-buildflags with
# hardening=+all): checked buffer functions, stack protection, a read-only
# relocation table bound at start and a position-independent executable.
# Every optimised build gets them, so what the tests run is what the package
# ships. They stay off under the sanitizers, which replace the checked
# functions, and in unoptimised builds, where _FORTIFY_SOURCE does nothing.
option(ONDRAPEL_HARDENING "Build with Debian's hardening flags (optimised builds)" ON)

string(TOUPPER "${CMAKE_BUILD_TYPE}" _ondrapel_build_type)
if(ONDRAPEL_HARDENING AND NOT ONDRAPEL_SANITIZE AND NOT ONDRAPEL_TSAN
   AND NOT _ondrapel_build_type STREQUAL "DEBUG" AND NOT _ondrapel_build_type STREQUAL ""
   AND NOT "${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS}" MATCHES "-fsanitize")
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES C CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2
                        -fstack-protector-strong -fstack-clash-protection)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
        add_compile_options(-fcf-protection)
    endif()
    add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
