// SPDX-License-Identifier: MIT
#ifndef KESTROVA_FRONTEND_FAILURE_PATH_H_
#define KESTROVA_FRONTEND_FAILURE_PATH_H_

// The one failure path: nothing in the program catches a failure but main,
// which hands it here.

#include "numbers/failures.h"

namespace kestrova {

// Writes the failure report and the line end to standard output, closes it,
// and gives the exit code 1.
int EndWithFailure(const Exception& failure);

}  // namespace kestrova

#endif  // KESTROVA_FRONTEND_FAILURE_PATH_H_
