// The tray host for tests: owns org.kde.StatusNotifierWatcher on a bus,
// records the items registered with it, and reads and clicks an item's
// tooltip and menu (com.canonical.dbusmenu) as a panel does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace desktopapptest {

struct TrayEntry {
  int id = 0;
  std::string type;  // "separator" or empty
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string toggle_type;
  int toggle_state = -1;
};

class FakeTrayHost {
 public:
  static base::Result<std::unique_ptr<FakeTrayHost>> Start(const std::string& bus_address);
  virtual ~FakeTrayHost() = default;
  // The bus name of the first registered item; empty while none.
  virtual std::string Item() const = 0;
  virtual std::string Tooltip() const = 0;
  // A text property of the item (IconName, IconThemePath, Status).
  virtual std::string Text(const std::string& property) const = 0;
  // The sizes of an image list property (IconPixmap, AttentionIconPixmap),
  // each checked to hold its width x height x 4 bytes (else -1).
  virtual std::vector<int> PixmapSizes(const std::string& property) const = 0;
  virtual std::vector<TrayEntry> Menu() const = 0;
  virtual void Click(int id) = 0;
  virtual void Activate() = 0;
};

}  // namespace desktopapptest
