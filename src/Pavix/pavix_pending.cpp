// Operations whose device work is not built yet. Each answers honestly: -16 before
// initialize(), -2 when the device manager could not be created, -13 otherwise.
#include "Pavix/pavix.h"

namespace morvane::pavix {

int PavixImpl::upgradeFw(const char*) { return unavailable(); }
int PavixImpl::modeSwitch(PavixTallvexModeSwitch) { return unavailable(); }

}  // namespace morvane::pavix
