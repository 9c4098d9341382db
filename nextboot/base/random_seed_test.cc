#include "nextboot/base/random_seed.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <set>
#include <thread>

#include "nextboot/base/map_order.h"
#include "tests/testutil.h"

namespace nextboot {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kArch = 0;
#endif

// What the child of seedsIn() finds: 0 when every seed differed and the
// order of a map did too.
int checkSeeds() {
  std::set<uint64_t> quick, start;
  for (int i = 0; i < 1000; ++i) {
    quick.insert(quickSeed());
    start.insert(startSeed());
  }
  if (quick.size() != 1000) return 10;
  if (start.size() != 1000) return 11;
  // The generator of each new thread is seeded afresh: the first entry
  // must not be the same every time.
  std::map<int, int> m;
  for (int i = 0; i < 50; ++i) m[i] = i;
  std::set<int> firsts;
  for (int i = 0; i < 20; ++i) {
    int first = -1;
    std::thread t([&] { first = randomOrder(m).front()->first; });
    t.join();
    firsts.insert(first);
  }
  return firsts.size() > 1 ? 0 : 12;
}

// Runs checkSeeds() in a child where getrandom is answered by
// `onGetrandom` (a seccomp return value) whenever its flags hold none of
// `allowedFlags` (with 0: always). Returns the child's status as waitpid gives it, or -1
// where no filter can be set (an emulator that refuses seccomp).
int seedsIn(uint32_t allowedFlags, uint32_t onGetrandom) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, allowedFlags, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, onGetrandom),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    bool set = kArch != 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
    char c = set ? 'y' : 'n';
    (void)!::write(pipeFds[1], &c, 1);
    ::_exit(set ? checkSeeds() : 0);
  }
  ::close(pipeFds[1]);
  char c = 'n';
  bool set = ::read(pipeFds[0], &c, 1) == 1 && c == 'y';
  ::close(pipeFds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return set ? status : -1;
}

TEST(RandomSeed, EveryCallGivesAnotherValueAndMapOrderVaries) { EXPECT_EQ(checkSeeds(), 0); }

TEST(RandomSeed, NeverAsksTheKernelInAWayThatCanWait) {
  if (testutil::passedOverUnderEmulation("qemu-user takes no seccomp filter")) return;
  // A getrandom that could wait for the pool ends the child at once.
  int status = seedsIn(GRND_NONBLOCK | GRND_INSECURE, SECCOMP_RET_KILL_PROCESS);
  if (status == -1) ZELVO_SKIP("no seccomp filter can be set here");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // Without any getrandom (an old kernel, a sandbox), and with a pool that
  // is not ready yet: the seeds still differ.
  for (uint32_t answer : {SECCOMP_RET_ERRNO | ENOSYS, SECCOMP_RET_ERRNO | EAGAIN}) {
    status = seedsIn(0, answer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

}  // namespace
}  // namespace nextboot
