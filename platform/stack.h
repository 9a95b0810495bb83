// The stack a thread of the agent is started with, inside the platform layer.
#pragma once

namespace plat
{

// The stack size for a thread that asks for wanted bytes: at least the
// system's minimum and, in a sanitizer build, at least 1 MiB.
unsigned thread_stack_size(unsigned wanted);

} // namespace plat
