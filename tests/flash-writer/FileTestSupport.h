// Shared pieces of the suites that save image files: acting as an ordinary user, a write
// that fails part-way, and reading and writing whole files.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

namespace file_test {

// Acts as an ordinary user while it lives when the test runs as root, for whom the
// permissions of a folder do not count.
class OrdinaryUser {
 public:
  static constexpr uid_t kNobody = 65534;
  OrdinaryUser() {
    if (geteuid() == 0) dropped_ = seteuid(kNobody) == 0;
  }
  ~OrdinaryUser() {
    if (dropped_) (void)seteuid(0);
  }
  OrdinaryUser(const OrdinaryUser&) = delete;
  OrdinaryUser& operator=(const OrdinaryUser&) = delete;
  bool active() const { return geteuid() != 0; }

 private:
  bool dropped_ = false;
};

// Runs `save` with the file size limited to 1000 bytes: a write beyond fails part-way.
template <typename F>
void WithSmallFileSizeLimit(F save) {
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1000;
  setrlimit(RLIMIT_FSIZE, &small);
  save();
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
}

inline QByteArray ReadAll(const QString& fileName) {
  QFile file(fileName);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

inline bool WriteAll(const QString& fileName, const QByteArray& bytes) {
  QFile file(fileName);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

}  // namespace file_test
