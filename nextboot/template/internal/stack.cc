#include "nextboot/template/internal/stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "fmt/format.h"
#include "nextboot/base/error.h"

namespace nextboot::tmpl {
namespace {

struct Job {
  const std::function<void(const StackLimit&)>* work;
  size_t use;
  int stacks;
  size_t used;
  std::exception_ptr failure;
};

void* runJob(void* arg) {
  Job* job = static_cast<Job*>(arg);
  try {
    (*job->work)(StackLimit::belowHere(job->use, job->stacks, job->used));
  } catch (...) {
    job->failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace

StackLimit StackLimit::belowHere(size_t budget, int stacks, size_t used) {
  StackLimit l;
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  l.limit_ = here > budget ? here - budget : 0;
  l.stacks_ = stacks;
  l.used_ = used;
  return l;
}

std::string noStackText(const NewStack& r, std::string_view bound) {
  if (!r.failed) return std::string(bound);
  return fmt::format("{}: {}", r.failed, errnoText(r.err));
}

NewStack onNewStack(const StackLimit& current, const std::function<void(const StackLimit&)>& work) {
  NewStack r;
  if (current.used() >= kMaxStackUse) return r;
  // Each stack is reserved, not committed: pages are backed only as the
  // recursion reaches them, and all of them go when the thread ends. Only
  // the address space may be short, so a smaller stack is tried before the
  // work is given up.
  size_t size = kStackSize;
  void* mem = MAP_FAILED;
  for (;;) {
    mem = mmap(nullptr, size, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mem != MAP_FAILED) break;
    if (size / 2 < kMinStackSize) {
      r.failed = "cannot reserve a stack for deep nesting";
      r.err = errno;
      return r;
    }
    size /= 2;
  }
  // A guard page at the low end turns an overrun into a fault at once.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  mprotect(mem, page, PROT_NONE);
  const size_t use = std::min(kStackUse, size / 2);
  Job job{&work, use, current.stacks() + 1, current.used() + use, nullptr};
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err == 0) {
    pthread_t thread;
    err = pthread_attr_setstack(&attr, mem, size);
    if (err == 0) err = pthread_create(&thread, &attr, runJob, &job);
    if (err == 0) {
      pthread_join(thread, nullptr);
      r.ran = true;
    }
    pthread_attr_destroy(&attr);
  }
  munmap(mem, size);
  if (job.failure) std::rethrow_exception(job.failure);
  if (!r.ran) {
    r.failed = "cannot start a thread for deep nesting";
    r.err = err;
  }
  return r;
}

}  // namespace nextboot::tmpl
