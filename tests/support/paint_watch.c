/* Watches a program's window on the X display from outside, as a person sees it: when the window is first
 * mapped, when it first stands on the screen (mapped, inside the screen, not fully transparent), and when
 * what the screen shows of it first holds drawn content. From the moment it stands on the screen, what the
 * screen shows of it is grabbed (MIT-SHM) each time it changes (DAMAGE), at each move or resize, and every
 * few milliseconds. Each grab is judged by its horizontal edges (neighbours in a row that differ clearly):
 * drawn content has many, while a blank frame has none, however many flat colours it is made of. A grab
 * whose bottom row is not drawn like its top row is "cut": for a window that shows one framed box, the
 * window is then taller or shorter than the box drawn in it. A window that is mapped fully transparent
 * (a compositor draws nothing of it) does not stand on the screen yet; once made opaque, it does from the
 * first grab that differs from what the screen showed where it stood: until the compositor has drawn it,
 * the screen shows what lies behind it, not the window.
 *
 * A cut grab counts only when the window's program stands behind it. The server carries out a program's
 * requests one at a time, and a busy one may take a grab between two that the program sent together (a
 * resize and the repaint after it, the strips of one picture): the screen then shows for a moment what the
 * program never left it showing. So after a cut grab the program is pinged (_NET_WM_PING, which GTK answers
 * from its event loop, after every request it sent before), and the window as it stood when the answer
 * came decides: still cut, the grabs held for the answer count as cut; whole, they were "torn" and do not.
 * A grab next to the answer tells how the window stood, when nothing changed the window between the two in
 * the server's order (told by the serials of the events and of the grabs); otherwise the program is pinged
 * again. A watch due to end waits up to 10 s more for the answer; the grabs held count when none came. A
 * window whose program takes no pings has each cut grab count at once.
 *
 * usage: paint_watch [--timeout SECONDS] [--min-edges N] [--watch-after MS] [--shot FILE.ppm]
 *                    [--blank-shot FILE.ppm] [--trace] [--leave-running] -- PROGRAM [ARGS...]
 *        paint_watch [options] --pid PID
 *
 * Starts the program (its standard output goes to /dev/null), or watches the windows of the running
 * process PID. Prints "ready" once it watches the display, "watching" once the window first stands on the
 * screen, then at the end one line:
 *   mapped_ms=M visible_ms=V painted_ms=P pid=PID grabs=G blank=B single=S cut=C torn=T
 * times since the watch began (-1 for what never happened); G grabs taken while the window stood on the
 * screen, B of them with fewer than --min-edges edges (default 300), S of them a single colour, C of them
 * cut and T cut but torn. It ends --watch-after milliseconds after the first painted grab (default 0; -1:
 * only when asked to end with SIGTERM or SIGINT), or at the timeout (default 60 s). --shot keeps the first
 * painted grab, --blank-shot the first blank one; --trace writes each grab to standard error (a cut one,
 * and the verdict on it, are written always). A program it started is then asked to end (SIGTERM) and
 * waited for, unless --leave-running. Exit status 0 when the window was painted, 1 otherwise, 2 on a usage
 * error. */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kGrabEveryMs = 4, kEdgeStep = 32 };

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

/* A window's CARDINAL property, or `otherwise` when it has none. */
static long cardinal(Display* display, Window window, Atom property, long otherwise) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  long value = otherwise;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data != NULL && count == 1 && format == 32) {
    value = (long)*(unsigned long*)data;
  }
  if (data) XFree(data);
  return value;
}

static long window_pid(Display* display, Window window) {
  static Atom pid = None;
  if (pid == None) pid = XInternAtom(display, "_NET_WM_PID", False);
  return cardinal(display, window, pid, -1);
}

/* A window asked to be fully transparent (a compositor then draws nothing of it). */
static int fully_transparent(Display* display, Window window) {
  static Atom opacity = None;
  if (opacity == None) opacity = XInternAtom(display, "_NET_WM_WINDOW_OPACITY", False);
  return cardinal(display, window, opacity, -1) == 0;
}

typedef struct {
  int x, y, width, height;
} Rect;

/* The part of the window the screen shows, or an empty rectangle when it does not stand on the screen. */
/* The part of the window inside the screen (an empty rectangle when it is not mapped or lies off the
 * screen), and whether it is fully transparent. */
static Rect screen_part(Display* display, Window window, int* transparent) {
  Rect none = {0, 0, 0, 0};
  XWindowAttributes a, root;
  if (!XGetWindowAttributes(display, window, &a) || a.map_state != IsViewable) return none;
  if (!XGetWindowAttributes(display, DefaultRootWindow(display), &root)) return none;
  *transparent = fully_transparent(display, window);
  int x0 = a.x < 0 ? 0 : a.x, y0 = a.y < 0 ? 0 : a.y;
  int x1 = a.x + a.width > root.width ? root.width : a.x + a.width;
  int y1 = a.y + a.height > root.height ? root.height : a.y + a.height;
  if (x1 <= x0 || y1 <= y0) return none;
  Rect shown = {x0, y0, x1 - x0, y1 - y0};
  return shown;
}

/* What the screen showed where a transparent window stood: until a compositor has drawn the window made
 * opaque, the screen still shows that, which is not the window yet. */
typedef struct {
  int width, height;
  size_t size;
  char* bytes;
} Behind;

static void keep_behind(Behind* behind, const XImage* image) {
  const size_t size = (size_t)image->bytes_per_line * (size_t)image->height;
  if (behind->size != size) {
    free(behind->bytes);
    behind->bytes = malloc(size);
    behind->size = behind->bytes ? size : 0;
  }
  if (!behind->bytes) return;
  memcpy(behind->bytes, image->data, size);
  behind->width = image->width;
  behind->height = image->height;
}

static int shows_behind(const Behind* behind, const XImage* image) {
  return behind->bytes && behind->width == image->width && behind->height == image->height &&
         behind->size == (size_t)image->bytes_per_line * (size_t)image->height &&
         memcmp(behind->bytes, image->data, behind->size) == 0;
}

typedef struct {
  long edges;
  int single;
  int cut; /* the bottom row is not drawn like the top row */
} Judgement;

static Judgement judge(XImage* image) {
  Judgement j = {0, 1, 0};
  const int middle = image->width / 2;
  j.cut =
      (XGetPixel(image, middle, 0) & 0xffffffu) != (XGetPixel(image, middle, image->height - 1) & 0xffffffu);
  const uint32_t first = (uint32_t)XGetPixel(image, 0, 0) & 0xffffffu;
  for (int y = 0; y < image->height; ++y) {
    uint32_t left = (uint32_t)XGetPixel(image, 0, y) & 0xffffffu;
    if (left != first) j.single = 0;
    for (int x = 1; x < image->width; ++x) {
      const uint32_t pixel = (uint32_t)XGetPixel(image, x, y) & 0xffffffu;
      if (pixel != left) {
        j.single = 0;
        for (int shift = 0; shift < 24; shift += 8) {
          const int a = (int)((pixel >> shift) & 0xff), b = (int)((left >> shift) & 0xff);
          if (abs(a - b) >= kEdgeStep) {
            ++j.edges;
            break;
          }
        }
      }
      left = pixel;
    }
  }
  return j;
}

static void write_ppm(const char* path, XImage* image) {
  FILE* file = fopen(path, "wb");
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

/* Grabs of the screen through shared memory, one image kept for the size last grabbed. */
typedef struct {
  Display* display;
  int use_shm;
  XShmSegmentInfo segment;
  XImage* image;
} Grabber;

static void drop_image(Grabber* g) {
  if (!g->image) return;
  if (g->use_shm) {
    XShmDetach(g->display, &g->segment);
    XSync(g->display, False);
    shmdt(g->segment.shmaddr);
  }
  XDestroyImage(g->image);
  g->image = NULL;
}

static XImage* grab(Grabber* g, Rect r) {
  const Window root = DefaultRootWindow(g->display);
  if (!g->use_shm) {
    if (g->image) XDestroyImage(g->image);
    g->image =
        XGetImage(g->display, root, r.x, r.y, (unsigned)r.width, (unsigned)r.height, AllPlanes, ZPixmap);
    return g->image;
  }
  if (g->image && (g->image->width != r.width || g->image->height != r.height)) drop_image(g);
  if (!g->image) {
    const int screen = DefaultScreen(g->display);
    g->image = XShmCreateImage(g->display, DefaultVisual(g->display, screen),
                               (unsigned)DefaultDepth(g->display, screen), ZPixmap, NULL, &g->segment,
                               (unsigned)r.width, (unsigned)r.height);
    if (!g->image) return NULL;
    g->segment.shmid =
        shmget(IPC_PRIVATE, (size_t)g->image->bytes_per_line * (size_t)g->image->height, IPC_CREAT | 0600);
    g->segment.shmaddr = g->image->data = shmat(g->segment.shmid, NULL, 0);
    g->segment.readOnly = False;
    XShmAttach(g->display, &g->segment);
    XSync(g->display, False);
    shmctl(g->segment.shmid, IPC_RMID, NULL);
  }
  if (!XShmGetImage(g->display, root, g->image, r.x, r.y, AllPlanes)) return NULL;
  return g->image;
}

/* How long a watch due to end waits on for the answer to a ping. */
enum { kAnswerWaitMs = 10000 };

/* One grab judged, and the changes of the window seen since, in the server's order. */
typedef struct {
  int taken;
  unsigned long serial; /* its request's: an event of a later serial came after it */
  int cut;
  long changes_after;
} Look;

/* Cut grabs held until the window's program has caught up (see the top of this file). */
typedef struct {
  long grabs;        /* 0: none held */
  double since;      /* when the first was taken */
  long token;        /* of the ping out */
  int answered;      /* the answer came, and the grab before it could not tell */
  Look after;        /* the first grab after the answer, once taken */
  long changes_seen; /* changes of the window between the answer and that grab */
} Held;

typedef struct {
  Atom protocols, ping;
} PingAtoms;

/* Whether the window's program answers pings. */
static int takes_pings(Display* display, Window window, Atom ping) {
  Atom* protocols = NULL;
  int count = 0, found = 0;
  if (XGetWMProtocols(display, window, &protocols, &count)) {
    for (int i = 0; i < count; ++i) found = found || protocols[i] == ping;
    XFree(protocols);
  }
  return found;
}

static void send_ping(Display* display, Window window, PingAtoms atoms, long token) {
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atoms.protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)atoms.ping;
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = (long)window;
  event.xclient.data.l[3] = token; /* sent back unchanged, as the rest of the message */
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

/* The program's answer to the ping out: its message comes back to the root window. */
static int is_answer(const XEvent* event, Window root, PingAtoms atoms, long token) {
  return event->type == ClientMessage && event->xclient.window == root &&
         event->xclient.message_type == atoms.protocols && event->xclient.format == 32 &&
         (Atom)event->xclient.data.l[0] == atoms.ping && event->xclient.data.l[3] == token;
}

/* A change of the window (drawn, moved or resized) reported with this serial. */
static void note_change(unsigned long serial, Look* last, Look* before_last, Held* held) {
  if (last->taken && serial > last->serial) ++last->changes_after;
  if (before_last->taken && serial > before_last->serial) ++before_last->changes_after;
  if (held->answered && (!held->after.taken || serial < held->after.serial)) ++held->changes_seen;
}

/* The verdict on the grabs held: they count as cut when the window stood cut. */
static void settle_held(Held* held, int stood_cut, double at, const char* why, long* cut, long* torn) {
  if (held->grabs == 0) return;
  *(stood_cut ? cut : torn) += held->grabs;
  fprintf(stderr, "paint_watch: %.1f ms the %ld cut grab(s) from %.1f ms %s: %s\n", at, held->grabs,
          held->since, stood_cut ? "count" : "were torn", why);
  memset(held, 0, sizeof *held);
}

static volatile sig_atomic_t asked_to_end = 0;
static void on_end_request(int signal) {
  (void)signal;
  asked_to_end = 1;
}

static int ignore_errors(Display* display, XErrorEvent* event) {
  (void)display;
  (void)event;
  return 0;
}

static void end_child(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 3000; ++i) {
    if (waitpid(pid, NULL, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
}

int main(int argc, char** argv) {
  double timeout_ms = 60000, watch_after_ms = 0;
  long min_edges = 300;
  const char *shot = NULL, *blank_shot = NULL;
  int leave_running = 0, trace = 0;
  pid_t watched = 0;
  int at = 1;
  for (; at < argc; ++at) {
    if (strcmp(argv[at], "--") == 0) {
      ++at;
      break;
    } else if (strcmp(argv[at], "--timeout") == 0 && at + 1 < argc) {
      timeout_ms = atof(argv[++at]) * 1000.0;
    } else if (strcmp(argv[at], "--min-edges") == 0 && at + 1 < argc) {
      min_edges = atol(argv[++at]);
    } else if (strcmp(argv[at], "--watch-after") == 0 && at + 1 < argc) {
      watch_after_ms = atof(argv[++at]);
    } else if (strcmp(argv[at], "--shot") == 0 && at + 1 < argc) {
      shot = argv[++at];
    } else if (strcmp(argv[at], "--blank-shot") == 0 && at + 1 < argc) {
      blank_shot = argv[++at];
    } else if (strcmp(argv[at], "--leave-running") == 0) {
      leave_running = 1;
    } else if (strcmp(argv[at], "--pid") == 0 && at + 1 < argc) {
      watched = (pid_t)atol(argv[++at]);
    } else if (strcmp(argv[at], "--trace") == 0) {
      trace = 1;
    } else {
      break;
    }
  }
  if (at >= argc && watched <= 0) {
    fprintf(stderr,
            "usage: %s [--timeout S] [--min-edges N] [--watch-after MS] [--shot FILE] [--blank-shot FILE] "
            "[--trace] [--leave-running] (-- PROGRAM... | --pid PID)\n",
            argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "paint_watch: no display\n");
    return 2;
  }
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
    fprintf(stderr, "paint_watch: the display has no DAMAGE extension\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  Grabber grabber = {display, XShmQueryExtension(display), {0}, NULL};
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  printf("ready\n");
  fflush(stdout);

  const double start = now_ms();
  pid_t child = watched;
  if (watched <= 0) {
    child = fork();
    if (child == 0) {
      /* Its output is not ours: a caller reading our line must not wait for a program left running. */
      const int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
      execvp(argv[at], argv + at);
      _exit(127);
    }
    if (child < 0) return 2;
  }

  Window window = None;
  Damage damage = None;
  double mapped = -1, visible = -1, painted = -1, last_grab = -1e9;
  long grabs = 0, blank = 0, single = 0, cut = 0, torn = 0;
  Behind behind = {0, 0, 0, NULL};
  int ended = 0, changed = 0;
  const PingAtoms atoms = {XInternAtom(display, "WM_PROTOCOLS", False),
                           XInternAtom(display, "_NET_WM_PING", False)};
  int pingable = 0;
  long pings = 0;
  Look last = {0}, before_last = {0};
  Held held = {0};
  double due_at = -1; /* when the watch was due to end */
  /* A window of a running program may be mapped already. */
  Window candidate = None;
  if (watched > 0) {
    Window parent, *children = NULL;
    unsigned count = 0;
    if (XQueryTree(display, root, &(Window){0}, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (window_pid(display, children[i]) == child && XGetWindowAttributes(display, children[i], &a) &&
            a.map_state == IsViewable && !a.override_redirect && a.width >= 100 && a.height >= 100)
          candidate = children[i];
      }
      if (children) XFree(children);
    }
  }
  struct sigaction end_request = {0};
  end_request.sa_handler = on_end_request;
  sigaction(SIGTERM, &end_request, NULL);
  sigaction(SIGINT, &end_request, NULL);
  for (;;) {
    const double now = now_ms();
    const int due = asked_to_end || now - start >= timeout_ms ||
                    (painted >= 0 && watch_after_ms >= 0 && now - start >= painted + watch_after_ms);
    if (due && due_at < 0) due_at = now;
    /* Grabs held for a verdict get it first, within a bound. */
    if (due && (held.grabs == 0 || now - due_at >= kAnswerWaitMs)) break;
    while (candidate != None || XPending(display)) {
      XEvent event;
      if (candidate != None) {
        memset(&event, 0, sizeof event);
        event.type = MapNotify;
        event.xmap.event = root;
        event.xmap.window = candidate;
        candidate = None;
      } else {
        XNextEvent(display, &event);
      }
      if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect &&
          window == None && window_pid(display, event.xmap.window) == child) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, event.xmap.window, &attributes) && attributes.width >= 100 &&
            attributes.height >= 100) {
          window = event.xmap.window;
          if (mapped < 0) mapped = now_ms() - start;
          XSelectInput(display, window, PropertyChangeMask);
          damage = XDamageCreate(display, window, XDamageReportNonEmpty);
          pingable = takes_pings(display, window, atoms.ping);
          memset(&last, 0, sizeof last);
          memset(&before_last, 0, sizeof before_last);
        }
      } else if (event.type == UnmapNotify && event.xunmap.window == window) {
        settle_held(&held, 1, now_ms() - start, "the window went before its program answered", &cut, &torn);
        if (damage != None) XDamageDestroy(display, damage);
        damage = None;
        window = None;
      } else if (event.type == damage_event + XDamageNotify) {
        XDamageSubtract(display, ((XDamageNotifyEvent*)&event)->damage, None, None);
        changed = 1;
        note_change(event.xany.serial, &last, &before_last, &held);
      } else if (event.type == ConfigureNotify || event.type == PropertyNotify) {
        changed = 1;
        if (event.type == ConfigureNotify && event.xconfigure.window == window)
          note_change(event.xany.serial, &last, &before_last, &held);
      } else if (held.grabs > 0 && !held.answered && is_answer(&event, root, atoms, held.token)) {
        /* How the window stood at the answer: as the grab just before it showed, when nothing changed it
         * since; otherwise as the grab just after it shows, unless something changed it before that. */
        const unsigned long answer = event.xany.serial;
        const Look* before = last.taken && answer > last.serial                 ? &last
                             : before_last.taken && answer > before_last.serial ? &before_last
                                                                                : NULL;
        if (before && before->changes_after == 0) {
          settle_held(&held, before->cut, now_ms() - start,
                      before->cut ? "the window stood cut once its program had caught up"
                                  : "the window was whole once its program had caught up",
                      &cut, &torn);
        } else {
          held.answered = 1;
          held.changes_seen = 0;
          if (last.taken && answer < last.serial) {
            held.after = last;
          } else {
            memset(&held.after, 0, sizeof held.after);
          }
        }
      }
    }
    /* Every event from before the grab after the answer is in by now. */
    if (held.answered && held.after.taken) {
      if (held.changes_seen == 0) {
        settle_held(&held, held.after.cut, now_ms() - start,
                    held.after.cut ? "the window stood cut once its program had caught up"
                                   : "the window was whole once its program had caught up",
                    &cut, &torn);
      } else {
        held.answered = 0;
        held.token = ++pings;
        send_ping(display, window, atoms, held.token);
      }
    }
    if (watched > 0 ? kill(child, 0) != 0 : waitpid(child, NULL, WNOHANG) == child) {
      fprintf(stderr, "paint_watch: the program ended\n");
      ended = 1;
      break;
    }
    if (window != None && (changed || now_ms() - last_grab >= kGrabEveryMs)) {
      changed = 0;
      int transparent = 0;
      /* Where the window stands and what the screen shows there are read in one turn of the server: a
       * window moved or resized between the two would give a grab of another part of the screen. */
      XGrabServer(display);
      /* Nothing else changes the screen until the ungrab: a change of the window reported later came after
       * this grab. Its damage is cleared, so that any such change is reported. */
      const unsigned long serial = NextRequest(display);
      if (damage != None) XDamageSubtract(display, damage, None, None);
      const Rect part = screen_part(display, window, &transparent);
      XImage* image = part.width > 0 ? grab(&grabber, part) : NULL;
      XUngrabServer(display);
      XFlush(display);
      const double taken = now_ms() - start;
      last_grab = now_ms();
      if (image && transparent) {
        if (visible < 0) keep_behind(&behind, image);
      } else if (image && !(visible < 0 && shows_behind(&behind, image))) {
        if (visible < 0) {
          visible = taken;
          printf("watching\n");
          fflush(stdout);
        }
        const Judgement j = judge(image);
        ++grabs;
        if (j.single) ++single;
        if (j.cut && !pingable) {
          ++cut;
        } else if (j.cut) {
          if (held.grabs == 0) {
            held.since = taken;
            held.token = ++pings;
            send_ping(display, window, atoms, held.token);
          }
          ++held.grabs;
        }
        before_last = last;
        last = (Look){1, serial, j.cut, 0};
        if (held.answered && !held.after.taken) held.after = last;
        /* A cut grab is always told: a failure then says when and where it was. */
        if (trace || j.cut)
          fprintf(stderr, "paint_watch: %.1f ms %dx%d+%d+%d edges=%ld single=%d cut=%d\n", taken, part.width,
                  part.height, part.x, part.y, j.edges, j.single, j.cut);
        if (j.edges < min_edges) {
          if (blank == 0 && blank_shot) write_ppm(blank_shot, image);
          ++blank;
        } else if (painted < 0) {
          painted = taken;
          if (shot) write_ppm(shot, image);
        }
      }
    }
    struct pollfd wait = {ConnectionNumber(display), POLLIN, 0};
    if (!XPending(display)) poll(&wait, 1, window != None ? 1 : 10);
  }
  settle_held(&held, 1, now_ms() - start, ended ? "the program ended" : "its program did not answer in time",
              &cut, &torn);
  printf(
      "mapped_ms=%.0f visible_ms=%.0f painted_ms=%.0f pid=%d grabs=%ld blank=%ld single=%ld cut=%ld "
      "torn=%ld\n",
      mapped, visible, painted, (int)child, grabs, blank, single, cut, torn);
  fflush(stdout);
  drop_image(&grabber);
  free(behind.bytes);
  if (!leave_running && !ended && watched <= 0) end_child(child);
  XCloseDisplay(display);
  return painted >= 0 ? 0 : 1;
}
