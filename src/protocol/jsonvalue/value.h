#pragma once

// Everything of the JSON trees in one include: the types (tree.h), their
// readers (accessors.h), copies (clone.h), list union (merge.h), and the
// reader and writer (codec.h). New code may include just the part it uses.

#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/clone.h"
#include "protocol/jsonvalue/codec.h"
#include "protocol/jsonvalue/merge.h"
#include "protocol/jsonvalue/tree.h"
