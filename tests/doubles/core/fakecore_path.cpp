/*
 * Gives tests the path of the fakecore executable, from the NERIO_FAKECORE_EXE macro.
 */
#include "doubles/core/fakecore.h"

namespace nerio::doubles {

std::string fakecorePath() { return NERIO_FAKECORE_EXE; }

}  // namespace nerio::doubles
