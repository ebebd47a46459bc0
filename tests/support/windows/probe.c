/* A stand-in for the game client under Wine: it notes where it runs, shows a window titled
 * "VarnokQX3 probe" until it is closed or its time is up, and exits with the code it was given.
 *
 *   VarnokQX3.exe [FILE [EXIT_CODE [MILLISECONDS]]]
 *
 * Without arguments the same three come from VARNOK_PROBE_FILE, VARNOK_PROBE_EXIT and
 * VARNOK_PROBE_MS (the launcher starts the game without arguments). FILE gets one line
 * "cwd=<working folder>"; the window stays 60 s unless told otherwise. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

static const char kTitle[] = "VarnokQX3 probe";

static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
    case WM_TIMER:
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, w, l);
    }
}

/* The argument at index i, else the environment variable, else NULL. */
static const char* setting(int argc, char** argv, int i, const char* name) {
    static char value[4096];
    if (argc > i) return argv[i];
    DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return n > 0 && n < sizeof value ? value : NULL;
}

int main(int argc, char** argv) {
    const char* file = setting(argc, argv, 1, "VARNOK_PROBE_FILE");
    if (file) {
        char cwd[MAX_PATH];
        FILE* out = fopen(file, "wb");
        if (!out || GetCurrentDirectoryA(sizeof cwd, cwd) == 0) return 90;
        fprintf(out, "cwd=%s\n", cwd);
        if (fclose(out) != 0) return 91;
    }
    const char* code = setting(argc, argv, 2, "VARNOK_PROBE_EXIT");
    const char* ms = setting(argc, argv, 3, "VARNOK_PROBE_MS");
    const int exitCode = code ? atoi(code) : 0;
    const UINT showFor = ms ? (UINT)atoi(ms) : 60000;

    WNDCLASSA wc = {0};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "VarnokQX3Probe";
    if (!RegisterClassA(&wc)) return 92;
    HWND window = CreateWindowA(wc.lpszClassName, kTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 320, 200,
                                NULL, NULL, wc.hInstance, NULL);
    if (!window) return 93;
    ShowWindow(window, SW_SHOWNORMAL);
    SetTimer(window, 1, showFor, NULL);
    MSG msg;
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return exitCode;
}
