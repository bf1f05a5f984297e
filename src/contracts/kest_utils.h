// Text conversion helpers shared by the collectors and the store.
//
// Every figure travels as decimal text. These helpers never throw and never
// read past the text: a text that does not start with a number converts to 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Leading decimal integer of `s` (blanks skipped, optional sign), 0 when there
// is none; values beyond the int range are clamped to it.
int toInt(const std::string& s);
// Leading decimal number of `s`, 0 when there is none or it is not finite.
double toDouble(const std::string& s);
// Plain decimal text. Floating-point values print without exponent and
// without trailing zeros ("25", "12.5", "0.125").
std::string toStr(int v);
std::string toStr(unsigned int v);
std::string toStr(std::int64_t v);
std::string toStr(std::uint64_t v);
std::string toStr(double v);
// `x` rounded half away from zero to `n` decimals.
double roundDouble(double x, int n);

void clear_vector(std::vector<std::string>& v);
// Overwrites the whole of `s`'s buffer with zero bytes (also what a move
// left behind in it) and empties it: for decrypted passwords, so that they
// live only as long as they are needed.
void kest_wipe(std::string& s);
// Removes the named pid file; an empty name does nothing. Result not used.
int fdelete_pid(const std::string& path);
