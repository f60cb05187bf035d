#include "sys/memory.h"

#include <malloc.h>

namespace brindlemoor::sys {

void release_free_memory() {
  ::malloc_trim(0);
}

}  // namespace brindlemoor::sys
