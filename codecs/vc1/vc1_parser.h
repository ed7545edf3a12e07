// Cuts a raw VC-1 advanced-profile stream (start codes) into pictures.
#pragma once

#include "codec/parser.h"

extern Parser vc1_parser;
