// Text made safe to show: characters that a terminal, a log viewer or a text view would act on instead of
// showing are replaced by a visible form, so that relayed bytes never steer the operator's screen.
#pragma once

#include <string>
#include <string_view>

/// Whether a terminal or a viewer acts on the character instead of showing it: C0 controls (TAB, CR and
/// LF included), DEL, C1 controls, and the format characters that reorder, hide or break text (bidi
/// controls and isolates, zero-width characters, the line and paragraph separators, the soft hyphen, the
/// byte order mark, the annotation marks).
bool ActsOnTerminal(char32_t c);

/// Appends c as it is shown: a C0 control as its picture (U+2400 + code: NUL ␀, TAB ␉, LF ␊, CR ␍, ESC ␛),
/// DEL as ␡ (U+2421), any other character that ActsOnTerminal names as "\u" and four upper-case hexadecimal
/// digits ("\u0085", "\u202E"), every other character as itself (a surrogate pair above U+FFFF).
void AppendVisible(std::u16string& out, char32_t c);

/// Appends "\x" and the byte's two upper-case hexadecimal digits: a byte that stands for no character.
void AppendByteEscape(std::u16string& out, unsigned char b);

/// The text with every character ActsOnTerminal names shown as AppendVisible shows it; a lone surrogate
/// is shown as "\u" and its digits.
std::u16string VisibleText(std::u16string_view text);

/// Whether the text holds nothing that ActsOnTerminal names (and no lone surrogate).
bool IsVisibleText(std::u16string_view text);

/// VisibleText of UTF-8 text, in UTF-8; a byte that does not begin valid UTF-8 is U+FFFD.
std::string VisibleUtf8(std::string_view utf8);
