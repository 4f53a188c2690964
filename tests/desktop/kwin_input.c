// Pointer clicks and keys for KWin through its fake-input protocol (KWin hands
// it only to programs whose desktop file asks for it). Reads commands from
// standard input, one a line, and answers "ok" to each:
//   click X Y      the pointer to X,Y and a left click
//   keys CODE...   press and release each evdev key code in turn
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

static struct org_kde_kwin_fake_input* input;

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
    input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
}
static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {}

int main(void) {
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) return fprintf(stderr, "no Wayland display\n"), 1;
  static const struct wl_registry_listener listener = {global, global_remove};
  wl_registry_add_listener(wl_display_get_registry(display), &listener, NULL);
  wl_display_roundtrip(display);
  if (!input) return fprintf(stderr, "the compositor offers no fake input\n"), 1;
  org_kde_kwin_fake_input_authenticate(input, "kw tests", "drives the desktop tests");
  wl_display_roundtrip(display);
  printf("ready\n");
  fflush(stdout);
  char line[512];
  while (fgets(line, sizeof line, stdin)) {
    int x, y;
    if (sscanf(line, "click %d %d", &x, &y) == 2) {
      org_kde_kwin_fake_input_pointer_motion_absolute(input, wl_fixed_from_int(x), wl_fixed_from_int(y));
      wl_display_roundtrip(display);
      usleep(50000);
      org_kde_kwin_fake_input_button(input, BTN_LEFT, 1);
      wl_display_roundtrip(display);
      usleep(50000);
      org_kde_kwin_fake_input_button(input, BTN_LEFT, 0);
    } else if (strncmp(line, "keys", 4) == 0) {
      char* rest = line + 4;
      char* end;
      for (long code = strtol(rest, &end, 10); end != rest; code = strtol(rest, &end, 10)) {
        rest = end;
        org_kde_kwin_fake_input_keyboard_key(input, (uint32_t)code, 1);
        wl_display_roundtrip(display);
        usleep(30000);
        org_kde_kwin_fake_input_keyboard_key(input, (uint32_t)code, 0);
        wl_display_roundtrip(display);
        usleep(50000);
      }
    }
    wl_display_roundtrip(display);
    printf("ok\n");
    fflush(stdout);
  }
  return 0;
}
