// One running instance per user: a GApplication named after the application
// identifier on the session bus. The first start owns the name; a later start
// finds it taken, hands its arguments and working folder to the first over
// the bus and ends.
#include "platform/gtk/gtk_impl.h"

namespace quillo::platform::gtk {

SingleInstance::~SingleInstance() {
  if (app_) g_object_unref(app_);
}

Result<bool> SingleInstance::claim(const std::string& identifier,
                                   const std::vector<std::string>& args,
                                   SecondInstanceHandler on_second) {
  if (!g_application_id_is_valid(identifier.c_str()))
    return Fail("not an application identifier: " + identifier);
  // Without a session bus GApplication quietly runs every start as the first:
  // that is reported (one Warn in build) instead of passing for a check.
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (bus == nullptr) {
    std::string text = e ? e->message : "no session bus";
    if (e) g_error_free(e);
    return Fail(text);
  }
  g_object_unref(bus);
  on_second_ = std::move(on_second);
  app_ = g_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
  if (!g_application_register(app_, nullptr, &e)) {
    std::string text = e ? e->message : "no session bus";
    if (e) g_error_free(e);
    g_object_unref(app_);
    app_ = nullptr;
    return Fail(text);
  }
  if (!g_application_get_is_remote(app_)) return true;
  // Another instance runs: the arguments go to it, its answer ends this start.
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  (void)g_application_run(app_, static_cast<int>(copy.size()), argv.data());
  return false;
}

int SingleInstance::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer self) {
  auto* s = static_cast<SingleInstance*>(self);
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const char* cwd = g_application_command_line_get_cwd(line);
  if (s->on_second_) s->on_second_(args, cwd ? cwd : "");
  return 0;
}

}  // namespace quillo::platform::gtk
