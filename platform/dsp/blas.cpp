#include "platform/dsp/blas.h"

#include <mutex>

namespace platform::dsp {

void initBlas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

}  // namespace platform::dsp
