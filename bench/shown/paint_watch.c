/* Starts a program and watches the X display for its window: when the window is first mapped, and when a
 * frame of it first holds drawn content (more than a given number of pixels that differ from the frame's
 * most common colour). Both programs of a comparison are observed the same way, from outside.
 *
 * usage: paint_watch [--timeout SECONDS] [--min-pixels N] [--shot FILE.ppm] [--leave-running]
 *                    -- PROGRAM [ARGS...]
 *
 * Prints one line "mapped_ms=M painted_ms=P pid=PID" (times since the program was started; -1 for what
 * never happened before the timeout). The program's standard output goes to /dev/null. Without --leave-running the program is then asked to end (SIGTERM)
 * and waited for. Exit status 0 when the window was painted, 1 otherwise, 2 on a usage error. */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static long window_pid(Display *display, Window window) {
  static Atom pid_atom = None;
  if (pid_atom == None) pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char *data = NULL;
  long pid = -1;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data != NULL && count == 1 && format == 32) {
    pid = (long)*(unsigned long *)data;
  }
  if (data) XFree(data);
  return pid;
}

/* Pixels that differ from the most common colour of the image. */
static long content_pixels(XImage *image) {
  enum { kSlots = 1 << 14 };
  static uint32_t colours[kSlots];
  static long counts[kSlots];
  memset(counts, 0, sizeof counts);
  long total = 0, most = 0;
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const uint32_t pixel = (uint32_t)XGetPixel(image, x, y) & 0xffffffu;
      uint32_t slot = (pixel * 2654435761u) >> 18;
      while (counts[slot] != 0 && colours[slot] != pixel) slot = (slot + 1) & (kSlots - 1);
      colours[slot] = pixel;
      if (++counts[slot] > most) most = counts[slot];
      ++total;
    }
  }
  return total - most;
}

static void write_ppm(const char *path, XImage *image) {
  FILE *file = fopen(path, "wb");
  if (!file) return;
  fprintf(file, "P6\n%d %d\n255\n", image->width, image->height);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      const unsigned char rgb[3] = {(unsigned char)(pixel >> 16), (unsigned char)(pixel >> 8),
                                    (unsigned char)pixel};
      fwrite(rgb, 1, 3, file);
    }
  }
  fclose(file);
}

static int ignore_errors(Display *display, XErrorEvent *event) {
  (void)display;
  (void)event;
  return 0;
}

static void end_child(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, NULL, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
}

int main(int argc, char **argv) {
  double timeout_ms = 60000;
  long min_pixels = 200;
  const char *shot = NULL;
  int leave_running = 0;
  int at = 1;
  for (; at < argc; ++at) {
    if (strcmp(argv[at], "--") == 0) {
      ++at;
      break;
    } else if (strcmp(argv[at], "--timeout") == 0 && at + 1 < argc) {
      timeout_ms = atof(argv[++at]) * 1000.0;
    } else if (strcmp(argv[at], "--min-pixels") == 0 && at + 1 < argc) {
      min_pixels = atol(argv[++at]);
    } else if (strcmp(argv[at], "--shot") == 0 && at + 1 < argc) {
      shot = argv[++at];
    } else if (strcmp(argv[at], "--leave-running") == 0) {
      leave_running = 1;
    } else {
      break;
    }
  }
  if (at >= argc) {
    fprintf(stderr, "usage: %s [--timeout S] [--min-pixels N] [--shot FILE] [--leave-running] -- PROGRAM...\n",
            argv[0]);
    return 2;
  }
  Display *display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "paint_watch: no display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);

  const double start = now_ms();
  const pid_t child = fork();
  if (child == 0) {
    // Its output is not ours: a caller reading our line must not wait for a program left running.
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    execvp(argv[at], argv + at);
    _exit(127);
  }
  if (child < 0) return 2;

  Window window = None;
  double mapped = -1, painted = -1;
  while (now_ms() - start < timeout_ms) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect &&
          window == None && window_pid(display, event.xmap.window) == child) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, event.xmap.window, &attributes) && attributes.width >= 100 &&
            attributes.height >= 100) {
          window = event.xmap.window;
          mapped = now_ms() - start;
        }
      } else if (event.type == UnmapNotify && event.xunmap.window == window) {
        window = None;
      }
    }
    if (waitpid(child, NULL, WNOHANG) == child) {
      fprintf(stderr, "paint_watch: the program ended\n");
      printf("mapped_ms=%.0f painted_ms=-1 pid=%d\n", mapped, (int)child);
      return 1;
    }
    if (window != None) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
        XImage *image = XGetImage(display, window, 0, 0, (unsigned)attributes.width,
                                  (unsigned)attributes.height, AllPlanes, ZPixmap);
        if (image) {
          const double taken = now_ms() - start;
          const long content = content_pixels(image);
          if (content >= min_pixels) {
            painted = taken;
            if (shot) write_ppm(shot, image);
            XDestroyImage(image);
            break;
          }
          XDestroyImage(image);
        }
      }
    }
    usleep(2000);
  }
  printf("mapped_ms=%.0f painted_ms=%.0f pid=%d\n", mapped, painted, (int)child);
  fflush(stdout);
  if (!leave_running) end_child(child);
  XCloseDisplay(display);
  return painted >= 0 ? 0 : 1;
}
