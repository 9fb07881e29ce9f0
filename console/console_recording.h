// Black box recordings the console can play on its page beside the live
// vehicles (car_console --recording FILE). Each is read again whenever the
// page asks for it, so a ring still being written (a simulated vehicle's
// home) shows what it holds by then.
#pragma once

#include <string>

// Before the server starts; not thread-safe against the server.
void recording_add(const std::string& path);

// GET /api/recordings: [{"n":0,"name":"ring.bin"}, ...].
std::string recordings_json();

// GET /api/recording?n=N: the recording as the black box's JSON lines
// (car_master --blackbox prints the same). false when there is no such
// recording or its file cannot be read (why in *error).
bool recording_lines(const std::string& n, std::string* out, std::string* error);
