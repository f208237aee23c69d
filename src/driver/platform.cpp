// What every system shares of the platform layer: the start of the graphics
// library, once per process, and the names of temporary files.
#include <allegro.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform.h"

namespace {

// A second allegro_init() tears the library down, so the start is done once
// and remembered. Without a display automatic detection fails (or is not
// tried); the no-display system driver still gives memory bitmaps and PCX
// files, but not the library's timer.
// Left to itself, the library's start looks for a configuration file beside
// the program, in the home folder and in /etc, asking twice for the
// program's own path, which took longer than all the rest of its start. The
// program reads none of its settings, so its configuration is set, before
// the start, to the null device: an empty file, looked at once, that would
// swallow anything written back to it.
bool start_once() {
  set_config_file(BRUNDAL_NULL_DEVICE);
  if (!brundal_display_absent() && allegro_init() == 0) return true;
  install_allegro(SYSTEM_NONE, &errno, atexit);
  return false;
}

}  // namespace

bool brundal_start_library() {
  static const bool has_timer = start_once();
  return has_timer;
}

bool brundal_set_default_mode(int fd) {
  return brundal_set_file_mode(fd, brundal_default_file_mode());
}

// Six letters or digits for a temporary name, drawn from a seed that differs
// between processes and between attempts.
std::string brundal_temp_name_suffix(uint64_t seed) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One splitmix64 step spreads the seed's bits over the whole word.
  uint64_t z = seed + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  std::string suffix(6, 'X');
  for (char &c : suffix) {
    c = letters[z % 62];
    z /= 62;
  }
  return suffix;
}

const char *const BRUNDAL_FOLDER_BUSY_CAUSE = "another run is writing frames in this folder";

namespace {

// A whole decimal number, optionally negative, with nothing but white space
// after it; false otherwise.
bool parse_integer(const std::string &text, size_t begin, size_t end, int64_t *value) {
  while (end > begin && (text[end - 1] == '\n' || text[end - 1] == ' ')) --end;
  bool negative = false;
  if (begin < end && text[begin] == '-') {
    negative = true;
    ++begin;
  }
  if (begin == end || end - begin > 18) return false;
  int64_t v = 0;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = negative ? -v : v;
  return true;
}

// The CPUs `quota` microseconds of every `period` give, rounded up; 0 for
// no quota.
uint32_t cpus_of_quota(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  const int64_t cpus = (quota + period - 1) / period;
  return cpus > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cpus);
}

}  // namespace

uint32_t brundal_cpus_of_cpu_max(const std::string &text) {
  const size_t space = text.find(' ');
  if (space == std::string::npos) return 0;
  int64_t quota = 0, period = 0;
  if (!parse_integer(text, 0, space, &quota)) return 0;  // "max": no quota
  if (!parse_integer(text, space + 1, text.size(), &period)) return 0;
  return cpus_of_quota(quota, period);
}

uint32_t brundal_cpus_of_cfs_quota(const std::string &quota, const std::string &period) {
  int64_t q = 0, p = 0;
  if (!parse_integer(quota, 0, quota.size(), &q) || !parse_integer(period, 0, period.size(), &p))
    return 0;
  return cpus_of_quota(q, p);
}

void brundal_cgroup_paths(const std::string &text, std::string *v2_path, std::string *v1_path,
                          std::string *v1_controllers) {
  v2_path->clear();
  v1_path->clear();
  v1_controllers->clear();
  size_t line = 0;
  while (line < text.size()) {
    size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    // hierarchy-ID:controller-list:path
    const size_t first = text.find(':', line);
    const size_t second = first < end ? text.find(':', first + 1) : std::string::npos;
    if (second < end) {
      const std::string id = text.substr(line, first - line);
      const std::string controllers = text.substr(first + 1, second - first - 1);
      const std::string path = text.substr(second + 1, end - second - 1);
      if (id == "0" && controllers.empty()) {
        *v2_path = path;
      } else {
        // The cpu controller, alone or among others ("cpu,cpuacct").
        const std::string listed = "," + controllers + ",";
        if (listed.find(",cpu,") != std::string::npos) {
          *v1_path = path;
          *v1_controllers = controllers;
        }
      }
    }
    line = end + 1;
  }
}

uint32_t brundal_cpu_apart(const std::vector<uint32_t> &cpus, int32_t beside, uint32_t k) {
  size_t at = 0;
  for (size_t i = 0; i < cpus.size(); ++i)
    if (beside >= 0 && cpus[i] == static_cast<uint32_t>(beside)) at = i;
  return cpus[(at + k % cpus.size()) % cpus.size()];
}
