/*
 * Keeps the program to one running instance for each user and lets it start at login.
 * ClaimInstance binds an abstract Unix socket named after the identifier and the user id: the
 * first process gets a listening descriptor, while a later one connects to it and gets -1.
 * NewAutostart builds the whole text of a desktop entry up front, and the object it returns
 * compares, writes or removes that text at a fixed path. The two halves share no state.
 */
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/host/linux/gtk_app.h"

namespace brindlex::host {
namespace {

// One abstract socket for each user: it vanishes with the process that holds it.
sockaddr_un InstanceAddress(const std::string& identifier, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = fmt::format("{}.{}", identifier, getuid());
  // The first byte of sun_path stays zero, which makes the name abstract. On Linux the array has
  // 108 bytes, so up to 107 bytes of the name fit and a longer one is cut.
  const size_t size = std::min(name.size(), sizeof(address.sun_path) - 1);
  std::memcpy(address.sun_path + 1, name.data(), size);
  // Each counted byte belongs to an abstract name, so the length must be exact. A name of 20 bytes
  // gives 2 + 1 + 20 = 23.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  return address;
}

// A desktop entry's Exec line: each argument quoted as the entry format asks.
std::string ExecLine(const std::string& program, const std::vector<std::string>& arguments) {
  std::string line;
  const auto quote = [&line](const std::string& word) {
    if (!line.empty()) line += ' ';
    line += '"';
    for (const char c : word) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') line += '\\';
      // A percent sign starts a field code in an Exec line, so it is doubled: 50% becomes 50%%.
      if (c == '%') line += '%';
      line += c;
    }
    line += '"';
  };
  quote(program);
  for (const std::string& argument : arguments) quote(argument);
  return line;
}

class Autostart final : public LaunchAtLogin {
 public:
  Autostart(std::string file, std::string entry)
      : file_(std::move(file)), entry_(std::move(entry)) {}

  Result<bool> IsEnabled() override {
    std::ifstream in(file_);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    // An entry with another program path or other arguments reads as disabled, and Enable then
    // replaces it.
    return text.str() == entry_;
  }

  Result<> Enable() override {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(file_).parent_path(), error);
    if (error)
      return Error(fmt::format("the autostart folder cannot be made: {}", error.message()));
    // Written beside the target and then renamed, so a reader sees the old entry or the whole new
    // one. The inner block closes the stream before the rename.
    const std::string temporary = file_ + ".new";
    {
      std::ofstream out(temporary, std::ios::trunc);
      out << entry_;
      if (!out.flush()) return Error("the autostart entry cannot be written");
    }
    std::filesystem::rename(temporary, file_, error);
    if (error)
      return Error(fmt::format("the autostart entry cannot be written: {}", error.message()));
    return {};
  }

  Result<> Disable() override {
    std::error_code error;
    // A missing file is no error here, so disabling twice succeeds.
    std::filesystem::remove(file_, error);
    if (error)
      return Error(fmt::format("the autostart entry cannot be removed: {}", error.message()));
    return {};
  }

 private:
  const std::string file_;
  const std::string entry_;
};

}  // namespace

// The caller owns the returned descriptor and must keep it open, since closing it frees the name.
Result<int> ClaimInstance(const std::string& identifier) {
  socklen_t length = 0;
  const sockaddr_un address = InstanceAddress(identifier, length);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(fmt::format("no socket: {}", std::strerror(errno)));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    if (listen(fd, 8) == 0) return fd;
    // Kept first, because close may change errno.
    const int failure = errno;
    close(fd);
    return Error(fmt::format("the instance socket cannot listen: {}", std::strerror(failure)));
  }
  close(fd);
  // Taken: the running instance hears the connection and comes forward.
  const int peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (peer < 0) return Error(fmt::format("no socket: {}", std::strerror(errno)));
  const bool handed = connect(peer, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  const int failure = errno;
  close(peer);
  if (!handed) {
    return Error(fmt::format("another instance holds the program but does not answer: {}",
                             std::strerror(failure)));
  }
  return -1;
}

std::unique_ptr<LaunchAtLogin> NewAutostart(const std::string& identifier, const std::string& title,
                                            const std::vector<std::string>& arguments) {
  const std::string file =
      (std::filesystem::path(g_get_user_config_dir()) / "autostart" / (identifier + ".desktop"))
          .string();
  const std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nX-GNOME-Autostart-enabled=true\n",
      title, ExecLine(ProgramPath(), arguments));
  return std::make_unique<Autostart>(file, entry);
}

}  // namespace brindlex::host
