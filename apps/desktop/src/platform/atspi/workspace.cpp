// The workspace calls: running apps (the accessibility bus's apps named by their X11 windows and
// launch environment), activation, the app in front and the idle time (X11, under its own lock).
#include <unistd.h>

#include <unordered_set>

#include "platform/atspi/backend_impl.hpp"
#include "platform/atspi/roles.hpp"

namespace velmora::atspi {
std::vector<ax::RunningApplication> AtspiAccessibility::running_applications(
    std::string_view bundle_id) {
  const std::vector<TopLevelWindow> windows =
      m_impl->x11.with([](X11Workspace& x11) { return x11.top_level_windows(); });
  std::vector<ax::RunningApplication> out;
  std::lock_guard guard(m_impl->lock);
  m_impl->drain_all();
  if (!m_impl->a11y()) return out;
  std::unordered_set<std::int64_t> seen;
  for (const auto& ref : m_impl->application_refs()) {
    const AppInfo info = m_impl->app_info(ref.bus_name);
    if (info.pid <= 0 || seen.count(info.pid)) continue;
    AppIdSources sources;
    sources.desktop_id = info.desktop_id;
    sources.executable = info.executable;
    sources.flatpak_id = info.flatpak_id;
    for (const auto& w : windows) {
      if (w.pid != info.pid) continue;
      sources.gtk_ids.push_back(w.application_id);
      sources.class_names.push_back(w.class_name);
      sources.instance_names.push_back(w.instance_name);
    }
    auto ids = app_ids(sources);
    if (!ids || !same_app_id(ids->id, bundle_id)) continue;
    seen.insert(info.pid);
    ax::RunningApplication app;
    app.bundle_id = std::move(ids->id);
    app.other_ids = std::move(ids->others);
    if (!info.name.empty()) {
      app.localized_name = info.name;
    } else if (!sources.class_names.empty() && !sources.class_names.front().empty()) {
      app.localized_name = sources.class_names.front();
    }
    app.pid = info.pid;
    app.terminated = ::access(("/proc/" + std::to_string(info.pid)).c_str(), F_OK) != 0;
    out.push_back(std::move(app));
  }
  return out;
}

void AtspiAccessibility::activate(std::int64_t pid) {
  m_impl->x11.lock()->activate(pid);
}

std::optional<std::int64_t> AtspiAccessibility::frontmost_pid() {
  return m_impl->x11.lock()->frontmost_pid();
}

double AtspiAccessibility::seconds_since_last_input() {
  // Unknown counts as "just now": acting blind on a busy user is the worse mistake.
  return m_impl->x11.lock()->idle_seconds().value_or(0.0);
}

}  // namespace velmora::atspi
