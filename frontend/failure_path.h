#ifndef KESTROVA_FRONTEND_FAILURE_PATH_H_
#define KESTROVA_FRONTEND_FAILURE_PATH_H_

#include "frontend/failures.h"

namespace kestrova {

// The one failure path: writes the failure report and the line end to
// standard output, closes it, and gives the exit code 1.
int EndWithFailure(const Exception& failure);

}  // namespace kestrova

#endif  // KESTROVA_FRONTEND_FAILURE_PATH_H_
