// Process entry: the command-line modes, else the studio window.
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "launch_mode.h"
#include "neighbours.h"
#include "platform/child_process.h"
#include "platform/disk_full.h"
#include "platform/main_queue.h"
#include "platform/memory.h"
#include "selftest.h"
#include "settings_file.h"
#include "desktop_launch.h"
#include "shot_mode.h"
#include "studio_app.h"

int main(int argc, char** argv) {
  ov::useFewArenas();
  ov::ignoreFileSizeSignal();
  using namespace ov::shell;
  // Copied before GTK starts, because gtk_init_check takes its own options out of argv. The launch
  // mode is thus chosen from the full command line.
  std::vector<std::string> args(argv, argv + argc);
  Launch launch = chooseLaunch(args);
  // The modes that return from this switch run without GTK being initialised, so they need no
  // display. Shot and Normal go on to the set-up below.
  switch (launch.mode) {
    case LaunchMode::SelfTest:
      return selfTest();
    case LaunchMode::ImportDump:
      return neighbours::runImportDump(launch.args.at(0));
    case LaunchMode::Backdrops:
      neighbours::registerFonts(defaultShareFolder());
      return neighbours::runBackdrops(launch.args);
    case LaunchMode::Help:
      std::fputs(usageText().c_str(), stdout);
      return 0;
    case LaunchMode::Shot:
    case LaunchMode::Normal:
      break;
  }

  ov::ignoreSigpipe();
  ov::MainQueue::markMainThread();
  // Set before GTK starts, which would otherwise take the program name from argv[0].
  g_set_prgname("orvane-studio");
  g_set_application_name("Orvane Audiobook Studio");
  // Unlike gtk_init, this returns false when no display opens, which leaves room for the message
  // and exit status 1.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr,
                 "orvane-studio: cannot open a display. Start it from a desktop session, or on a virtual "
                 "display with: xvfb-run -a %s\n",
                 argv[0]);
    return 1;
  }

  std::filesystem::path share = defaultShareFolder();
  std::filesystem::path web = share / "web";
  std::error_code ec;
  // With the error code passed in, an unreadable or missing path gives false instead of an
  // exception.
  if (!std::filesystem::is_regular_file(web / "index.html", ec)) {
    std::fprintf(stderr, "orvane-studio: the page is missing (%s); the installation is incomplete\n",
                 (web / "index.html").c_str());
    return 1;
  }
  neighbours::setResources(share);
  neighbours::registerFonts(share);
  if (launch.mode == LaunchMode::Shot) return runShot(launch.args, web, SettingsFile::defaultPath());

  StudioApp::Options options;
  options.webRoot = web;
  options.settingsFile = SettingsFile::defaultPath();
  // What is left after GTK's options and other words starting with a dash counts as a file to
  // open: "--display=:1 tale.epub" gives just "tale.epub".
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i)  // GTK's own options are gone from argv by now
    if (argv[i][0] != '-') files.emplace_back(argv[i]);
  return runDesktopApp(std::move(options), files);
}
