/*
 * Runs work on a new thread with a chosen stack size and waits for it; the thread reads `work` by
 * address, which lives until the join.
 */
#include "sys/thread.h"

#include <pthread.h>

namespace brindlemoor::sys {

namespace {

void* thread_main(void* argument) {
  (*static_cast<std::function<void()>*>(argument))();
  return nullptr;
}

}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_size, std::function<void()> work) {
  pthread_attr_t attributes;
  // pthread calls return their error code instead of setting errno.
  if (int rc = pthread_attr_init(&attributes); rc != 0) return fail(Error::os(rc));
  int rc = pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attributes, thread_main, &work);
  pthread_attr_destroy(&attributes);
  if (rc != 0) return fail(Error::os(rc));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace brindlemoor::sys
