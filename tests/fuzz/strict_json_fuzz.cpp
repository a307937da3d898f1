// Feeds arbitrary bytes to the strict JSON reader and to the readers built on it: the
// settings file, the service's answers and the page's command arguments. Each must answer
// a value or an error, never crash, hang or read outside its input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/records.hpp"
#include "commands/args.hpp"
#include "config/settings.hpp"
#include "core/strict_json.hpp"

namespace {

using namespace lodera;

void check_position(const json::ReadError& error) {
  if (error.at.line == 0) __builtin_trap();
  if (error.to_string().empty()) __builtin_trap();
}

// Every value of a parsed document, through the typed readers a record reader uses.
void walk(const json::Node& node, std::size_t depth) {
  if (node.start.line == 0 || node.end.line < node.start.line) __builtin_trap();
  (void)json::describe(node);
  (void)json::read_string(node);
  (void)json::read_bool(node);
  (void)json::read_i64(node);
  (void)json::read_u64(node);
  (void)json::read_f64(node);
  (void)json::read_string_list(node);
  if (depth == 0) return;
  for (const auto& item : node.items) walk(item, depth - 1);
  for (const auto& member : node.members) walk(member.value, depth - 1);
}

template <class T>
void answer(std::string_view body) {
  auto read = cloud::read_answer<T>(body);
  if (!read) check_position(read.error());
}

void records(std::string_view body) {
  answer<cloud::SpaceInfo>(body);
  answer<cloud::Processing>(body);
  answer<cloud::Device>(body);
  answer<cloud::Guide>(body);
  answer<cloud::GuideCard>(body);
  answer<cloud::ShareLink>(body);
  answer<cloud::NewShare>(body);
  answer<cloud::Storage>(body);
  answer<cloud::ProcessingList>(body);
  answer<cloud::Devices>(body);
  answer<cloud::Guides>(body);
  answer<cloud::Links>(body);
  answer<cloud::ShareOptions>(body);
}

void arguments(std::string_view text) {
  auto args = commands::Args::parse("share_file", text);
  if (!args) {
    if (args.error().empty()) __builtin_trap();
    return;
  }
  (void)args->text("path");
  (void)args->boolean("recursive");
  (void)args->optional_boolean("writable");
  if (auto options = args->value("options"); options) (void)cloud::read_share_options(**options);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(bytes);
  if (parsed) {
    walk(*parsed, 16);
    (void)cloud::read_share_options(*parsed);
  } else {
    check_position(parsed.error());
  }
  // A shallow limit takes the refusal of deep nesting through every kind of value.
  if (auto shallow = json::parse(bytes, 3); !shallow)
    check_position(shallow.error());
  else if (!parsed)
    __builtin_trap();

  (void)config::parse_settings(bytes);
  records(bytes);
  arguments(bytes);
  return 0;
}
