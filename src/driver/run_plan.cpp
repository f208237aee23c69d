#include "run_plan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

// "-h" and "--help" ask for the help, "--version" for the version; any other
// first argument is a GIF path.
brundal_mode mode_of(const char *first_argument) {
  if (std::strcmp(first_argument, "-h") == 0 || std::strcmp(first_argument, "--help") == 0)
    return brundal_mode::help;
  if (std::strcmp(first_argument, "--version") == 0) return brundal_mode::version;
  return brundal_mode::run;
}

// The frame number `value` gives in decimal digits alone (at most 2^31 - 1),
// or -1.
int32_t parse_frame_number(const char *value) {
  if (value == nullptr || *value < '0' || *value > '9') return -1;
  char *end = nullptr;
  const long frame = std::strtol(value, &end, 10);
  return *end == '\0' && frame <= INT32_MAX ? static_cast<int32_t>(frame) : -1;
}

}  // namespace

// The positive decimal count `value` gives (at most 2^32 - 1), or 0.
uint32_t brundal_parse_thread_count(const char *value) {
  if (value == nullptr) return 0;
  uint64_t count = 0;
  const char *p = value;
  for (; *p >= '0' && *p <= '9'; ++p)
    count = std::min<uint64_t>(count * 10 + static_cast<uint64_t>(*p - '0'), UINT32_MAX);
  return *p == '\0' ? static_cast<uint32_t>(count) : 0;
}

brundal_test_stops brundal_read_test_stops(const char *after_value, const char *inside_value,
                                           const char *failing_value) {
  brundal_test_stops stops;
  stops.after_frame = parse_frame_number(after_value);
  stops.inside_frame = parse_frame_number(inside_value);
  stops.failing_frame = parse_frame_number(failing_value);
  return stops;
}

brundal_run_plan brundal_read_run_plan(int argc, const char *const *argv,
                                       const char *threads_value) {
  brundal_run_plan plan;
  plan.threads = brundal_parse_thread_count(threads_value);
  // A value that is set but gives no count is reported, so that a typing
  // slip does not pass for a choice.
  if (threads_value != nullptr && *threads_value != '\0' && plan.threads == 0)
    plan.refused_threads_value = threads_value;
  // --coalesce is taken only as the first argument, like --help; the
  // arguments after it follow the same rules, shifted by one.
  plan.coalesce = argc >= 2 && std::strcmp(argv[1], BRUNDAL_COALESCE_OPTION) == 0;
  const int first = plan.coalesce ? 2 : 1;
  if (argc < first + 1) {
    plan.mode = brundal_mode::no_gif_given;
    return plan;
  }
  plan.mode = plan.coalesce ? brundal_mode::run : mode_of(argv[1]);
  if (plan.mode != brundal_mode::run) return plan;
  plan.gif_path = argv[first];
  if (argc == first + 2) {
    plan.index_given = true;
    plan.transparent = parse_transparent_index(argv[first + 1]);
  }
  return plan;
}

int16_t parse_transparent_index(const char *text) {
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint16_t value = 0;  // the decimal value modulo 2^16
  for (; *p >= '0' && *p <= '9'; ++p)
    value = static_cast<uint16_t>(value * 10u + static_cast<unsigned>(*p - '0'));
  if (negative) value = static_cast<uint16_t>(0u - value);
  return static_cast<int16_t>(value);
}

uint32_t brundal_thread_count(const char *value) {
  const uint32_t count = brundal_parse_thread_count(value);
  return count >= 1 ? count : brundal_usable_cpus();
}
