#pragma once

// Kept for includers of the earlier single header: meta user messages and the
// submit-interrupt test now live in meta.h and cancellation.h.

#include "agent/query/cancellation.h"  // IWYU pragma: export
#include "agent/query/meta.h"          // IWYU pragma: export
