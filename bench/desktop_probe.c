// Starts a desktop program on the current X display and reports how its window comes
// up and what its whole process tree (web view processes included) costs at rest.
//
//   desktop_probe --title TITLE [--watch-ms 14000] [--settle-ms 3000]
//                 [--from-s 15] [--to-s 25] [--save-frames FOLDER]
//                 [--save-last FILE] [--threads] -- PROGRAM [ARGUMENTS...]
//
// The window is found by its exact title. Each change of its contents is seen through
// the X DAMAGE extension (so the probe costs nothing while the window does not draw)
// and confirmed by a hash of the window's pixels, so a redraw of the same picture does
// not count. Prints key=value lines:
//   window_ms  when the window was first viewable, from the start of the program
//   drawn_ms   when the contents last changed within the watch
//   frames     how many distinct pictures the window showed within the watch
//   scrollbar_frames  changes confined to the overlay scroll bar's strip (its fade),
//              which count for neither of the two above
//   change     one line per change: its time and the box of pixels that changed
//   settled    yes when nothing changed during the last settle-ms of the watch
//   cpu_s      user + system CPU seconds of the process tree from from-s to to-s
//   pss_mb     proportional set size of the process tree at to-s, in MiB
//   processes  how many processes the tree held at to-s
//   thread     with --threads, one line per thread that ran from from-s to to-s, the
//              busiest first: its CPU milliseconds, process and thread ids, process
//              and thread names (command names, cut at 15 bytes)
// Then ends the program and its descendants, by their ids. With --save-frames each
// distinct picture is also written to FOLDER as a PPM file named by its number and time
// (which slows the watch down: for looking, not for figures). --save-last FILE writes
// only the last picture of the watch, once the watch is over, which costs the figures
// nothing.

#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <dirent.h>
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxTree = 256 };

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static void sleep_ms(double ms) {
  if (ms <= 0) return;
  struct timespec ts = {(time_t)(ms / 1e3), (long)((ms - (double)(time_t)(ms / 1e3) * 1e3) * 1e6)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The parent and start time (in clock ticks since boot) of a process; false when it
// is gone.
static int process_facts(pid_t pid, pid_t* parent, unsigned long long* started) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* file = fopen(path, "r");
  if (!file) return 0;
  char line[2048];
  const size_t size = fread(line, 1, sizeof line - 1, file);
  fclose(file);
  line[size] = 0;
  // The command name may hold spaces and parentheses; the fields follow the last ')'.
  const char* end = strrchr(line, ')');
  if (!end) return 0;
  int parent_id = 0;
  unsigned long long start_time = 0;
  if (sscanf(end + 1,
             " %*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
             &parent_id, &start_time) != 2)
    return 0;
  if (parent) *parent = parent_id;
  if (started) *started = start_time;
  return 1;
}

// The process and all its descendants.
static int process_tree(pid_t root, pid_t* tree) {
  int count = 0;
  tree[count++] = root;
  for (int grew = 1; grew;) {
    grew = 0;
    DIR* proc = opendir("/proc");
    if (!proc) break;
    for (struct dirent* entry; (entry = readdir(proc));) {
      const pid_t pid = (pid_t)atoi(entry->d_name);
      if (pid <= 0) continue;
      int known = 0;
      for (int i = 0; i < count; ++i) known |= tree[i] == pid;
      if (known) continue;
      pid_t parent = -1;
      if (!process_facts(pid, &parent, NULL)) continue;
      for (int i = 0; i < count && count < kMaxTree; ++i) {
        if (tree[i] == parent) {
          tree[count++] = pid;
          grew = 1;
          break;
        }
      }
    }
    closedir(proc);
  }
  return count;
}

// The command name of a process or thread, from its "comm" file.
static void command_name(const char* path, char* name, size_t size) {
  name[0] = 0;
  FILE* file = fopen(path, "r");
  if (!file) return;
  if (fgets(name, (int)size, file)) name[strcspn(name, "\n")] = 0;
  fclose(file);
}

// CPU time of the tree's threads from the scheduler's own nanosecond account (the
// tick-based figures are too coarse for an idle program). A thread's time is read
// again at every sample and the last reading kept, so a thread that ends between
// two samples still counts up to the last one.
typedef struct {
  pid_t tid;
  pid_t pid;
  double base_s;  // the reading when the account began (0 for a thread born since)
  double last_s;
  char name[40];  // "process/thread", from their command names
} ThreadTime;

typedef struct {
  ThreadTime threads[4096];
  int count;
} CpuAccount;

static void sample_threads(CpuAccount* account, const pid_t* tree, int count, int opening) {
  for (int i = 0; i < count; ++i) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", tree[i]);
    DIR* tasks = opendir(path);
    if (!tasks) continue;
    for (struct dirent* entry; (entry = readdir(tasks));) {
      if (entry->d_name[0] == '.') continue;
      char stat_path[400];
      snprintf(stat_path, sizeof stat_path, "/proc/%d/task/%s/schedstat", tree[i], entry->d_name);
      FILE* file = fopen(stat_path, "r");
      if (!file) continue;
      unsigned long long run_ns = 0;
      const int read = fscanf(file, "%llu", &run_ns);
      fclose(file);
      if (read != 1) continue;
      const pid_t tid = (pid_t)atoi(entry->d_name);
      const double seconds = (double)run_ns / 1e9;
      ThreadTime* thread = NULL;
      for (int k = 0; k < account->count && !thread; ++k) {
        if (account->threads[k].tid == tid) thread = &account->threads[k];
      }
      if (thread && seconds < thread->last_s) thread->base_s = 0;  // the id was reused
      if (!thread && account->count < (int)(sizeof account->threads / sizeof *account->threads)) {
        thread = &account->threads[account->count++];
        thread->tid = tid;
        thread->pid = tree[i];
        thread->base_s = opening ? seconds : 0;
        char process[20], task[20];
        snprintf(stat_path, sizeof stat_path, "/proc/%d/comm", tree[i]);
        command_name(stat_path, process, sizeof process);
        snprintf(stat_path, sizeof stat_path, "/proc/%d/task/%s/comm", tree[i], entry->d_name);
        command_name(stat_path, task, sizeof task);
        snprintf(thread->name, sizeof thread->name, "%s/%s", process, task);
      }
      if (thread) thread->last_s = seconds;
    }
    closedir(tasks);
  }
}

static double account_total_s(const CpuAccount* account) {
  double total = 0;
  for (int i = 0; i < account->count; ++i)
    total += account->threads[i].last_s - account->threads[i].base_s;
  return total;
}

static int busier_first(const void* a, const void* b) {
  const ThreadTime* left = a;
  const ThreadTime* right = b;
  const double l = left->last_s - left->base_s, r = right->last_s - right->base_s;
  return (l < r) - (l > r);
}

static void print_threads(CpuAccount* account) {
  qsort(account->threads, (size_t)account->count, sizeof *account->threads, busier_first);
  for (int i = 0; i < account->count; ++i) {
    const ThreadTime* thread = &account->threads[i];
    const double ms = (thread->last_s - thread->base_s) * 1e3;
    if (ms > 0)
      printf("thread=%.1f %d %d %s%s\n", ms, thread->pid, thread->tid, thread->name,
             thread->tid == thread->pid ? " (main)" : "");
  }
}

static double tree_pss_mb(const pid_t* tree, int count) {
  double kib = 0;
  for (int i = 0; i < count; ++i) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", tree[i]);
    FILE* file = fopen(path, "r");
    if (!file) continue;
    char line[256];
    while (fgets(line, sizeof line, file)) {
      unsigned long long value;
      if (sscanf(line, "Pss: %llu kB", &value) == 1) {
        kib += (double)value;
        break;
      }
    }
    fclose(file);
  }
  return kib / 1024.0;
}

// A viewable window with exactly this title, searched a few levels below the root
// (a window manager puts its frame in between).
static Window find_window(Display* display, Window parent, const char* title, int depth) {
  Window root_return, parent_return, *children = NULL;
  unsigned int count = 0;
  if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable) continue;
    char* name = NULL;
    if (XFetchName(display, children[i], &name) && name) {
      if (strcmp(name, title) == 0) found = children[i];
      XFree(name);
    }
    if (!found && depth > 0) found = find_window(display, children[i], title, depth - 1);
  }
  if (children) XFree(children);
  return found;
}

// Writes the picture as a binary PPM file, for looking at what was shown.
static void write_picture(XImage* image, const char* path) {
  FILE* file = fopen(path, "wb");
  if (!file) return;
  fprintf(file, "P6\n%d %d\n255\n", image->width, image->height);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      const unsigned char rgb[3] = {(unsigned char)((pixel & image->red_mask) >> 16),
                                    (unsigned char)((pixel & image->green_mask) >> 8),
                                    (unsigned char)(pixel & image->blue_mask)};
      fwrite(rgb, 1, 3, file);
    }
  }
  fclose(file);
}

static void save_picture(XImage* image, const char* folder, int number, double at_ms) {
  char path[4096];
  snprintf(path, sizeof path, "%s/frame-%03d-%06.0fms.ppm", folder, number, at_ms);
  write_picture(image, path);
}

static XImage* read_picture(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return NULL;
  return XGetImage(display, window, 0, 0, (unsigned)attributes.width, (unsigned)attributes.height,
                   AllPlanes, ZPixmap);
}

// FNV-1a over the picture's bytes; never 0.
static uint64_t picture_hash(const XImage* image) {
  uint64_t hash = 1469598103934665603ull;
  const size_t size = (size_t)image->bytes_per_line * (size_t)image->height;
  const unsigned char* bytes = (const unsigned char*)image->data;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash ? hash : 1;
}

typedef struct {
  int x, y, width, height;
} Box;

// The smallest box holding every pixel that differs (the whole picture when the sizes
// differ or there is no previous one).
static Box changed_box(const XImage* previous, const XImage* next) {
  Box whole = {0, 0, next->width, next->height};
  if (!previous || previous->width != next->width || previous->height != next->height) return whole;
  int left = next->width, right = -1, top = next->height, bottom = -1;
  for (int y = 0; y < next->height; ++y) {
    for (int x = 0; x < next->width; ++x) {
      if (XGetPixel((XImage*)previous, x, y) == XGetPixel((XImage*)next, x, y)) continue;
      if (x < left) left = x;
      if (x > right) right = x;
      if (y < top) top = y;
      if (y > bottom) bottom = y;
    }
  }
  if (right < 0) return (Box){0, 0, 0, 0};
  return (Box){left, top, right - left + 1, bottom - top + 1};
}

static int ignore_x_errors(Display* display, XErrorEvent* event) {
  (void)display;
  (void)event;
  return 0;
}

static void usage(void) {
  fprintf(stderr,
          "usage: desktop_probe --title TITLE [--watch-ms N] [--settle-ms N] [--from-s N]"
          " [--to-s N] [--save-frames FOLDER] [--save-last FILE] [--threads]"
          " -- PROGRAM [ARGUMENTS...]\n");
  exit(2);
}

int main(int argc, char** argv) {
  const char* title = NULL;
  const char* frames_folder = NULL;
  const char* last_file = NULL;
  int threads = 0;
  double watch_ms = 14000, settle_ms = 3000, from_s = 15, to_s = 25;
  int first_program = -1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      first_program = i + 1;
      break;
    }
    if (strcmp(argv[i], "--threads") == 0) {
      threads = 1;
      continue;
    }
    if (i + 1 >= argc) usage();
    if (strcmp(argv[i], "--title") == 0) {
      title = argv[++i];
    } else if (strcmp(argv[i], "--watch-ms") == 0) {
      watch_ms = atof(argv[++i]);
    } else if (strcmp(argv[i], "--settle-ms") == 0) {
      settle_ms = atof(argv[++i]);
    } else if (strcmp(argv[i], "--from-s") == 0) {
      from_s = atof(argv[++i]);
    } else if (strcmp(argv[i], "--to-s") == 0) {
      to_s = atof(argv[++i]);
    } else if (strcmp(argv[i], "--save-frames") == 0) {
      frames_folder = argv[++i];
    } else if (strcmp(argv[i], "--save-last") == 0) {
      last_file = argv[++i];
    } else {
      usage();
    }
  }
  if (!title || first_program < 0 || first_program >= argc || to_s <= from_s ||
      from_s * 1e3 < watch_ms)
    usage();

  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "desktop_probe: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_errors);
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
    fprintf(stderr, "desktop_probe: the display has no DAMAGE extension\n");
    return 1;
  }

  const double start = now_ms();
  const pid_t child = fork();
  if (child < 0) {
    perror("desktop_probe: fork");
    return 1;
  }
  if (child == 0) {
    close(ConnectionNumber(display));
    execvp(argv[first_program], argv + first_program);
    perror("desktop_probe: exec");
    _exit(127);
  }
  printf("pid=%d\nstart_monotonic_ms=%.0f\n", child, start);
  fflush(stdout);

  Window window = 0;
  double window_ms = -1;
  while (!window && now_ms() - start < watch_ms) {
    if (waitpid(child, NULL, WNOHANG) == child) {
      fprintf(stderr, "desktop_probe: the program ended before its window showed\n");
      return 1;
    }
    window = find_window(display, DefaultRootWindow(display), title, 2);
    if (!window) sleep_ms(5);
  }
  if (!window) {
    fprintf(stderr, "desktop_probe: no window titled '%s'\n", title);
    kill(child, SIGTERM);
    return 1;
  }
  window_ms = now_ms() - start;
  XSelectInput(display, window, StructureNotifyMask);
  Damage damage = XDamageCreate(display, window, XDamageReportNonEmpty);

  // The page's overlay scroll bar fades out by itself a while after it showed; changes
  // that lie wholly in its strip at the right edge are counted apart, since the
  // contents did not change.
  const int scrollbar_strip = 16;
  XImage* last_picture = read_picture(display, window);
  uint64_t last_hash = last_picture ? picture_hash(last_picture) : 0;
  int frames = last_picture ? 1 : 0, scrollbar_frames = 0;
  if (last_picture && frames_folder) save_picture(last_picture, frames_folder, 1, window_ms);
  double drawn_ms = window_ms;
  // A picture is read once its drawing has paused for this long, not halfway through.
  const double quiet_ms = 8;
  double dirty_since = -1, last_damage = -1;
  const int fd = ConnectionNumber(display);
  while (now_ms() - start < watch_ms) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == damage_event + XDamageNotify) {
        XDamageSubtract(display, damage, None, None);
        last_damage = now_ms();
        if (dirty_since < 0) dirty_since = last_damage;
      }
    }
    if (dirty_since >= 0 && now_ms() - last_damage >= quiet_ms) {
      XImage* picture = read_picture(display, window);
      const uint64_t hash = picture ? picture_hash(picture) : 0;
      if (hash && hash != last_hash) {
        const Box box = changed_box(last_picture, picture);
        const double at_ms = dirty_since - start;
        const int scrollbar_only = box.x >= picture->width - scrollbar_strip;
        printf("change=%.0f %dx%d+%d+%d%s\n", at_ms, box.width, box.height, box.x, box.y,
               scrollbar_only ? " scrollbar" : "");
        if (scrollbar_only) {
          ++scrollbar_frames;
        } else {
          ++frames;
          drawn_ms = at_ms;
        }
        if (frames_folder) save_picture(picture, frames_folder, frames + scrollbar_frames, at_ms);
        if (last_picture) XDestroyImage(last_picture);
        last_picture = picture;
        last_hash = hash;
      } else if (picture) {
        XDestroyImage(picture);
      }
      dirty_since = -1;
      continue;
    }
    const double left = watch_ms - (now_ms() - start);
    const double wait = dirty_since >= 0 ? quiet_ms : (left < 100 ? left : 100);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    struct timeval timeout = {(time_t)(wait / 1e3),
                              (long)((wait - (double)(time_t)(wait / 1e3) * 1e3) * 1e3)};
    select(fd + 1, &readable, NULL, NULL, &timeout);
  }
  if (last_picture && last_file) write_picture(last_picture, last_file);
  if (last_picture) XDestroyImage(last_picture);
  XDamageDestroy(display, damage);
  XCloseDisplay(display);
  const int settled = (watch_ms - drawn_ms) >= settle_ms;
  printf("window_ms=%.0f\ndrawn_ms=%.0f\nframes=%d\nscrollbar_frames=%d\nsettled=%s\n", window_ms,
         drawn_ms, frames, scrollbar_frames, settled ? "yes" : "no");
  fflush(stdout);

  pid_t tree[kMaxTree];
  static CpuAccount account;
  sleep_ms(from_s * 1e3 - (now_ms() - start));
  int count = process_tree(child, tree);
  sample_threads(&account, tree, count, 1);
  // Threads every 100 ms, the tree of processes every second.
  for (int tick = 1; now_ms() - start < to_s * 1e3; ++tick) {
    sleep_ms(fmin(100, to_s * 1e3 - (now_ms() - start)));
    if (tick % 10 == 0) count = process_tree(child, tree);
    sample_threads(&account, tree, count, 0);
  }
  count = process_tree(child, tree);
  sample_threads(&account, tree, count, 0);
  const double cpu = account_total_s(&account);
  const double pss = tree_pss_mb(tree, count);
  printf("cpu_s=%.3f\npss_mb=%.1f\nprocesses=%d\n", cpu, pss, count);
  if (threads) print_threads(&account);
  fflush(stdout);

  // The program first, then whatever of its tree outlives it by a few seconds; a
  // descendant is known by its id and start time, so that a reused id is left alone.
  unsigned long long started[kMaxTree];
  for (int i = 0; i < count; ++i) started[i] = 0, process_facts(tree[i], NULL, &started[i]);
  kill(child, SIGTERM);
  for (int i = 0; i < 50 && waitpid(child, NULL, WNOHANG) != child; ++i) sleep_ms(100);
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
  for (int round = 0; round <= 50; ++round) {
    int alive = 0;
    for (int i = 1; i < count; ++i) {
      unsigned long long now_started = 0;
      if (!process_facts(tree[i], NULL, &now_started) || now_started != started[i]) continue;
      alive = 1;
      if (round == 50) kill(tree[i], SIGKILL);
    }
    if (!alive) break;
    sleep_ms(100);
  }
  return 0;
}
