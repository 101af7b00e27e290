#include "prompt/instructions.h"

namespace quarn::prompt {

Instructions Load(const LoadOptions&) { return {}; }

}  // namespace quarn::prompt
