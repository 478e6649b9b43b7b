// The built program in a real window under its own Xvfb, driven from outside
// with real X input (xdotool), the positions read from the element boxes the
// program writes when JX_LAYOUT_BOXES names a file. Screenshots are kept
// under build/e2e/.
#pragma once
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/test_util.h"

// How long the road waits for the program by default: generous, so that a
// slow or loaded machine only makes it slower.
constexpr int ROAD_WAIT_MS = 60000;

struct RoadBox {
    float x = 0, y = 0, w = 0, h = 0;
};

struct RoadLayout {
    unsigned frame = 0;
    float scale = 1;
    std::map<unsigned, RoadBox> boxes;
};

struct Road {
    XvfbServer x;
    TempDir home;
    pid_t pid = -1;
    int exit_code = -1;
    unsigned long window = 0;
    std::string boxes_path, log_path, shots, frames_path;

    ~Road();
    // Starts the program (a copy in the temporary home, so a self-update
    // cannot touch the build) against `api_base`; false when it cannot start.
    bool start(const std::string &api_base, const std::vector<std::string> &extra_env = {});
    // Headless (no window, nothing to click); the layout boxes are written.
    bool start_headless(const std::string &api_base, const std::vector<std::string> &extra_env = {});
    // The X resource database the desktop holds before the program starts
    // ("Xft.dpi:\t192\n" for a 2x screen); none when empty.
    std::string x_resources;
    // The desktop's work area (left, top, width, height) before the program
    // starts, as a panel leaves it; none when the width is 0.
    int work_area[4] = {};
    // Run on the display after it started and before the program does (a
    // window manager started there); false stops the start.
    std::function<bool(Road &)> before_spawn;
    // Another home folder than the road's own (a second start of one user).
    std::string home_dir;
    // The program is run as the test put it at home.join("tolvar-studio")
    // (an installed copy with an update staged beside it), not copied there.
    bool program_in_place = false;
    // The GPU validation layers check every call in tests; a benchmark of
    // start-up turns them off, since they cost more than the program.
    bool gpu_validation = true;
    // The layout boxes and frame times are written every frame, idle or
    // not: an idle measurement turns them off (nothing to find or click).
    bool test_hooks = true;
    // Whether `start` waits for the window to show. Looking for it asks the
    // X server every 50 ms while the program starts, which slows that very
    // start: a start-up measurement waits for the program's own moments and
    // calls `find_window` after them.
    bool wait_for_window = true;
    // Waits for the window to show and keeps its id; false when it never did.
    bool find_window();
    // Wall-clock milliseconds just before the program was started.
    double spawned_unix_ms = 0;
    bool running();
    // Starts the program once more as the same user on the same display
    // (after `start`) and waits for that start to end: its exit code (-1
    // when it did not end), what it printed in `said`.
    int start_again(std::string *said = nullptr);
    // Unmaps the window, as a window manager does to a minimised one, and
    // maps it back or resizes it as the user would.
    bool unmap_window();
    bool resize_window(int width, int height);
    bool window_mapped();
    // Waits up to `ms` for the program to end; its exit code, or -1.
    int wait_exit(int ms);

    RoadLayout layout();
    // The element's box in the newest layout that has it, waiting up to `ms`.
    bool find(unsigned id, RoadBox *out, int ms = ROAD_WAIT_MS);
    bool find(const char *name, RoadBox *out, int ms = ROAD_WAIT_MS);
    bool gone(unsigned id, int ms = ROAD_WAIT_MS);
    // Waits for the program to lay out `frames` more frames; false when it
    // ended or did not within ROAD_WAIT_MS.
    [[nodiscard]] bool settle(int frames = 3);

    // False when the element did not show within `ms` or the program
    // stopped laying out frames.
    [[nodiscard]] bool click(unsigned id, int ms = ROAD_WAIT_MS);
    [[nodiscard]] bool click(const char *name, int ms = ROAD_WAIT_MS);
    // The same, returning as soon as the button is up: the frames after the
    // click may be the program's last (a restart) or show a passing state.
    [[nodiscard]] bool click_without_waiting(unsigned id, int ms = ROAD_WAIT_MS);
    [[nodiscard]] bool type(const std::string &text);
    [[nodiscard]] bool key(const char *keysym);
    void move_to(float x, float y);
    // Turns the wheel over the pointer's place: positive notches scroll down.
    void scroll(int notches);
    // Sends WM_DELETE_WINDOW as a window manager would.
    bool close_window();

    // Writes build/e2e/<name>.png; the RGB of the window's pixel at a
    // logical position (-1 when it cannot be read).
    bool screenshot(const char *name);
    int pixel(const char *name, float x, float y);

    // The window's size in device pixels, as the X server has it.
    bool window_size(int *width, int *height);
    // Its place on the screen and size, device pixels.
    bool window_rect(int *x, int *y, int *width, int *height);
    // Moves it as a window manager would when the user drags it.
    bool move_window(int x, int y);
    // The share of the screen's pixels in the rectangle (every fourth in
    // each direction) that differ from their most common colour: 0 for one
    // flat colour; -1 when the screen cannot be read.
    double screen_variety(int x, int y, int width, int height);

    std::string log();
    // How many processes the program has started that still run.
    int children();
    // Every frame's lane-0 time in microseconds so far (JX_FRAME_TIMES).
    std::vector<unsigned> frame_times();

  private:
    std::vector<std::string> env; // the program's environment, kept for a second start
    std::vector<std::string> environment(const std::string &api_base, const std::vector<std::string> &extra_env,
                                         bool headless);
    bool spawn(const std::string &api_base, const std::vector<std::string> &extra_env, bool headless);
    std::string xdotool(const std::string &args);
};

// Sets the desktop's work area (_NET_WORKAREA, as a window manager with a
// panel does) on the server `x`, kept over the connection x_set_resources
// holds; false when the display cannot be reached.
bool x_set_work_area(XvfbServer &x, int left, int top, int width, int height);

// Percentiles, the longest frame and a histogram of frame times, printed.
void road_print_frame_times(const char *title, std::vector<unsigned> us);

unsigned road_id(const char *name);
unsigned road_idi(const char *name, unsigned index);
