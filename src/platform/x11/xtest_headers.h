// The XTest extension's header. It spells Xlib's status type as the `Status` macro that
// x11_headers.h undoes, so the macro is lent back for this one include.
#pragma once

#include "platform/x11/x11_headers.h"

#define Status XStatus
#include <X11/extensions/XTest.h>
#undef Status
