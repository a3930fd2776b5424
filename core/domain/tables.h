// Billiard tables: the floor list with each table's running session, create,
// update by patch, delete, and the table light (by hand and on behalf of play).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/context.h"
#include "core/domain/records.h"
#include "core/util/result.h"

namespace kivora::domain {

// Type codes in the order the forms offer them; "standard" is the default.
inline constexpr std::array<const char*, 6> kTableTypes = {"standard", "pool", "snooker", "russian", "carom", "vip"};

// Refusals of the table operations; nothing is written.
inline constexpr const char* kTableNameRequired = "Enter a name for the table";
inline constexpr const char* kSortOrderInvalid = "Enter the sort order as a whole number from -1000000 to 1000000";
// Players a table takes at most, as a form accepts it.
inline constexpr int64_t kMaxTableCapacity = 40;
inline constexpr const char* kCapacityInvalid = "Enter the players the table takes as a whole number from 1 to 40";
inline constexpr const char* kTableHasHistory =
    "This table has play history or bookings, so it cannot be deleted. Turn on maintenance mode to take it out of "
    "service instead.";
inline constexpr int64_t kMaxSortOrder = 1000000;

struct TablePatch {
  PatchField<std::string> name;
  PatchField<std::string> type;
  PatchField<std::string> status;
  PatchField<bool> lightIsOn;
  PatchField<std::string> lightDriver;
  PatchField<std::string> lightConfig;
  PatchField<int64_t> sortOrder;
  PatchField<bool> isActive;
  PatchField<int64_t> capacity;  // null: not said (any party fits)

  bool empty() const;
  // camelCase members as above; absent stays absent, null writes NULL.
  static TablePatch fromJson(const Json& patch);
};

// Table names in the order people read them: runs of digits compare by their
// number ("Table 2" before "Table 10", "Table 02" right after "Table 2"), the
// rest byte by byte.
bool naturalLess(std::string_view a, std::string_view b);

// Moves the table to `position` among the floor's tables (0 first; beyond the
// end: last) and numbers the floor's sort orders 0, 1, 2… in the new order, in
// one unit of work; only tables whose number changes are written (and sent).
Status moveTable(const DomainContext& ctx, const std::string& businessId, const std::string& tableId, int64_t position);

// The floor list: active tables of the business with their running session,
// by sort order then name.
Result<std::vector<BilliardTable>> listTables(const DomainContext& ctx, const std::string& businessId);
// Same read under the name the floor uses.
inline Result<std::vector<BilliardTable>> listFloorTables(const DomainContext& ctx, const std::string& businessId) {
  return listTables(ctx, businessId);
}

// One table by id (any business, active or not); nullopt when missing.
Result<std::optional<BilliardTable>> getTable(const DomainContext& ctx, const std::string& tableId);

// Inserts an idle, active table with the trimmed name; yields its id. Fails
// on an empty name.
Result<std::string> createTable(const DomainContext& ctx, const std::string& businessId, const std::string& name,
                                const std::string& type = "standard", std::optional<int64_t> sortOrder = std::nullopt);

// Writes the present fields and updated_at, then hands the whole row over.
// An empty patch writes and queues nothing. A name that is present but empty
// (or null) is refused with kTableNameRequired, a sort order beyond
// ±kMaxSortOrder with kSortOrderInvalid.
Status updateTable(const DomainContext& ctx, const std::string& tableId, const TablePatch& patch);

// Deletes the row and queues the delete. Refused while a session runs on it,
// and with kTableHasHistory when any session or booking names it: those keep
// their table, and the operator takes the table out of service instead.
Status deleteTable(const DomainContext& ctx, const std::string& tableId);

inline constexpr const char* kTableInPlay = "A table in play cannot leave the floor";
// Tables taken off the floor (is_active = 0), by name. They keep their
// sessions and bookings: history and revenue by table still name them.
Result<std::vector<BilliardTable>> listArchivedTables(const DomainContext& ctx, const std::string& businessId);
// Takes a table off the floor or brings it back (a synced change of
// is_active); a table with a running session stays on the floor.
Status setTableArchived(const DomainContext& ctx, const std::string& tableId, bool archived);

// The Ready button of a table under maintenance.
Status markTableReady(const DomainContext& ctx, const std::string& tableId);

// The card's light button: command (when the table has a driver and a host can
// switch), then records the new state. A failed command is passed to `done`
// before anything is written.
void toggleLight(const DomainContext& ctx, const BilliardTable& table, std::function<void(Status)> done);

// What became of a light switch made on behalf of play.
enum class LightOutcome { Unchanged, Switched, Failed };

// After play starts, ends or moves. `table` is the record as the floor list
// last loaded it (none = not on the floor). Switches only when the table has
// a driver and its recorded state differs; on success records the state; on
// failure calls ctx.onLightError(name, error) and leaves the state. Never
// fails its caller. `done` (optional) runs when the switch is settled, with
// what became of it (Unchanged: no command was needed or possible).
void switchLightForPlay(const DomainContext& ctx, const std::optional<BilliardTable>& table, bool on,
                        std::function<void(LightOutcome)> done = nullptr);

// --- settings form rules

// The sort-order text read as a base-10 integer: optional sign and leading
// digits ("3.7" gives 3); 0 when empty or it does not start with a number.
// Refused with kSortOrderInvalid beyond ±kMaxSortOrder.
Result<int64_t> readSortOrder(const std::string& text);

struct TableSettingsForm {
  std::string name;
  std::string type;
  bool maintenance = false;
  std::string sortOrderText;
  OptText lightDriver;  // none = no driver
  OptText lightConfig;  // LightConfig JSON text built from the driver's fields
  std::string capacityText;  // the players it takes: blank = not said, else 1..kMaxTableCapacity
};

// The one patch Save sends for `table`. Refused with kTableNameRequired when
// the trimmed name is empty, and as readSortOrder refuses.
Result<TablePatch> tableSettingsPatch(const BilliardTable& table, const TableSettingsForm& form);

}  // namespace kivora::domain
