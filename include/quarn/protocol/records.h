#pragma once

// Every record that passes between the engine and the application embedding
// it without being a conversation message.

#include "quarn/protocol/context_usage.h"
#include "quarn/protocol/control.h"
#include "quarn/protocol/dialog.h"
#include "quarn/protocol/events.h"
#include "quarn/protocol/host_callbacks.h"
#include "quarn/protocol/listing.h"
