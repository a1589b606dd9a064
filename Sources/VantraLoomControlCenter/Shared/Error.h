#pragma once

// vl::Error lives in platform/Error.h; this header keeps the wire codecs' includes working.
#include "platform/Error.h"
