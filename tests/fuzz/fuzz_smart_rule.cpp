// Feeds arbitrary text to the smart rule reader. Whatever it accepts must
// write back to text that reads as the same rule, and its compiled filter
// must prepare against the library's tables with one value per placeholder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/library/schema.hpp"
#include "src/library/smart_rule.hpp"
#include "src/library/sqlite.hpp"

namespace {

kavro::library::sqlite::Connection& library() {
  static kavro::library::sqlite::Connection conn = [] {
    auto c = kavro::library::open_library_connection(":memory:");
    if (!c || !c->exec(kavro::library::kSchemaBatch) || !kavro::library::run_column_migrations(*c)) {
      __builtin_trap();
    }
    return std::move(c).value();
  }();
  return conn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kavro::library::SmartRule;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rule = SmartRule::from_json(text);
  if (!rule) return 0;
  auto written = SmartRule::to_json(*rule);
  if (!written) __builtin_trap();
  auto again = SmartRule::from_json(*written);
  if (!again || !(*again == *rule)) __builtin_trap();
  auto compiled = SmartRule::compile(*rule, 1'700'000'000);
  if (!compiled) return 0;  // only "inLastDays" depends on the time
  auto stmt = library().prepare("SELECT COUNT(*) FROM tracks t LEFT JOIN albums a ON a.id = t.album_id WHERE " +
                                compiled->where_sql + " ORDER BY " + compiled->order_by);
  if (!stmt || stmt->parameter_count() != static_cast<int>(compiled->params.size())) __builtin_trap();
  return 0;
}
