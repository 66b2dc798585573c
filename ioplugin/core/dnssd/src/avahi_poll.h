// avahi's poll interface on a plat::RunLoop: avahi's watches and time-outs become the loop's
// fd watches and timers, so the client's callbacks come on the loop's thread.
#pragma once

#include <avahi-common/watch.h>

namespace plat {
class RunLoop;
}

// A poll table whose watches and time-outs live on loop; valid while loop lives.
AvahiPoll MakeRunLoopAvahiPoll(plat::RunLoop& loop);
