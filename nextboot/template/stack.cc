#include "nextboot/template/stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <exception>

namespace nextboot::tmpl {
namespace {

// Each stack is reserved, not committed: pages are backed only as the
// recursion reaches them, and all of them go when the thread ends. Below
// the part in use there is room for printing a value as deeply nested as a
// document may hold, or a node as deeply nested as the parser accepts.
constexpr size_t kStackSize = size_t{128} << 20;

struct Job {
  const std::function<void(const StackLimit&)>* work;
  int stacks;
  std::exception_ptr failure;
};

void* runJob(void* arg) {
  Job* job = static_cast<Job*>(arg);
  try {
    (*job->work)(StackLimit::belowHere(kStackUse, job->stacks));
  } catch (...) {
    job->failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace

StackLimit StackLimit::belowHere(size_t budget, int stacks) {
  StackLimit l;
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  l.limit_ = here > budget ? here - budget : 0;
  l.stacks_ = stacks;
  return l;
}

bool onNewStack(const StackLimit& current, const std::function<void(const StackLimit&)>& work) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mem = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return false;
  // A guard page at the low end turns an overrun into a fault at once.
  mprotect(mem, page, PROT_NONE);
  Job job{&work, current.stacks() + 1, nullptr};
  bool ran = false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) == 0) {
    pthread_t thread;
    if (pthread_attr_setstack(&attr, mem, kStackSize) == 0 &&
        pthread_create(&thread, &attr, runJob, &job) == 0) {
      pthread_join(thread, nullptr);
      ran = true;
    }
    pthread_attr_destroy(&attr);
  }
  munmap(mem, kStackSize);
  if (job.failure) std::rethrow_exception(job.failure);
  return ran;
}

}  // namespace nextboot::tmpl
