// A private temporary directory, removed with everything in it when the object goes.
#pragma once

#include <string>

namespace kit {

class TempDir {
  public:
    // Made with mkdtemp under $TMPDIR (or /tmp), so parallel tests never share one.
    explicit TempDir(const std::string &prefix = "ochre-test");
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

} // namespace kit
