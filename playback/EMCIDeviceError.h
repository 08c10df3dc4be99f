#pragma once

#include "TMediaPlayer.h"
