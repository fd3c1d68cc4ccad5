// The report's counting of the receivers' plain lines, built to WebAssembly
// (assemble.py builds it into the page; log-lines.js runs it in each
// worker). It counts the lines written in the receivers' plain shapes, as
// addPlainLine in log-lines.js counts them, into counts per local day and
// library, and lists every other line for log-lines.js to read; what needs
// the browser (the local zone, a time's first reading, a text's decoding)
// it asks of log-lines.js through the imports below. A line counted here is
// counted exactly as addPlainLine counts it; any line that is not plainly
// one of those shapes is left to log-lines.js, which decides.
//
// No C library: the page has nothing to link it against. SIMD: the page's
// browsers have had it since 2021; a browser without it does not build the
// module and the page counts in script.

#include <wasm_simd128.h>

typedef unsigned char u8;
typedef unsigned int u32;
typedef int i32;
typedef unsigned long long u64;
typedef long long i64;

#define IMPORT(name) __attribute__((import_module("env"), import_name(name)))
#define EXPORT(name) __attribute__((export_name(name)))

// The time at b[0, length) in milliseconds, as log-lines.js's timeMs reads
// it; NaN when it is no time. *whole is left 1 where every time of its
// minute is the minute's start and its seconds, else 0 (a minute in which
// the computer's zone moved).
IMPORT("time") double time_read(const u8 *b, u32 length, u32 *whole);
// The local hour of `ms` as hours since 1970-01-01 of the local calendar;
// window[0, 3) is left holding a start, an end and the hour of all times
// from that start to before that end.
IMPORT("hour") double local_hour_read(double ms, double *window);
// The id of the text whose UTF-8 bytes are b[0, length) among the names
// (kind 0) or the file names (kind 1) of the counts being made; -1 when
// the bytes are not UTF-8.
IMPORT("text") i32 text_id(i32 kind, const u8 *b, u32 length);

#define MAX_LINE (1u << 20)
#define PAGE (1u << 16)
#define CHECK_FUNCTION 1
#define CHECK_TONE 60

// ---- Memory: taken from the top and given back all at once by
// `reset`. What grows is taken again larger; what it left is back at the
// next reset, so that a range of a file never holds more than twice what
// it uses. ----
extern u8 __heap_base;
static u8 *heap_top = &__heap_base;

static void *take(u32 size) {
  u64 at = ((u64)(u32)heap_top + 15u) & ~15ull;
  u64 top = at + size, have = (u64)__builtin_wasm_memory_size(0) * PAGE;
  if (top > 0xffff0000ull) return 0;
  if (top > have && __builtin_wasm_memory_grow(0, (unsigned long)((top - have + PAGE - 1) / PAGE)) == (unsigned long)-1) {
    return 0;
  }
  heap_top = (u8 *)(u32)top;
  return (void *)(u32)at;
}
// Built with bulk memory: these are WebAssembly's memory.copy and memory.fill.
static void copy_bytes(u8 *to, const u8 *from, u32 n) { __builtin_memcpy(to, from, n); }
static void zero_bytes(u8 *to, u32 n) { __builtin_memset(to, 0, n); }

// Eight bytes from b, and from b the first n (0 to 8) of them, the rest 0.
// Every buffer read so has PAD bytes of room after its end.
#define PAD 32
static u64 load8(const u8 *b) {
  u64 x;
  __builtin_memcpy(&x, b, 8);
  return x;
}
static u64 load_first(const u8 *b, u32 n) { return n >= 8 ? load8(b) : load8(b) & ((1ull << (n * 8)) - 1); }
static int same(const u8 *a, const u8 *b, u32 n) {
  u32 i = 0;
  for (; i + 8 <= n; i += 8) if (load8(a + i) != load8(b + i)) return 0;
  return i == n || load_first(a + i, n - i) == load_first(b + i, n - i);
}

// ---- A table of 64-bit keys, each with a number: its entries in the
// order they came, found through slots that hold an entry's index + 1. ----
typedef struct { u64 key; u32 value; u32 spare; } Entry;
typedef struct { u32 *slots; u32 mask; Entry *entries; u32 count, room; } Table;

static u32 hash64(u64 key) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdull;
  key ^= key >> 33;
  key *= 0xc4ceb9fe1a85ec53ull;
  return (u32)(key ^ (key >> 33));
}
// The first empty slot from `hash` on (the slots are never more than
// half full).
static u32 empty_slot(const u32 *slots, u32 mask, u32 hash) {
  u32 s = hash & mask;
  while (slots[s]) s = (s + 1) & mask;
  return s;
}
// Slots for a table of mask + 1, all empty; 0 when there is no room.
static u32 *empty_slots(u32 mask) {
  u32 *slots = take((mask + 1) * 4);
  if (slots) zero_bytes((u8 *)slots, (mask + 1) * 4);
  return slots;
}
// Empties the table, keeping its room; false when it has none and none
// could be taken.
static int table_clear(Table *t) {
  if (t->slots == 0) {
    t->mask = 1023;
    t->room = 512;
    t->slots = take((t->mask + 1) * 4);
    t->entries = take(t->room * sizeof(Entry));
    if (t->slots == 0 || t->entries == 0) { t->slots = 0; return 0; }
  }
  zero_bytes((u8 *)t->slots, (t->mask + 1) * 4); // memory taken again after a reset holds what was there
  t->count = 0;
  return 1;
}
static int table_grow(Table *t) {
  u32 mask = t->mask * 2 + 1, room = t->room * 2;
  u32 *slots = empty_slots(mask);
  Entry *entries = take(room * sizeof(Entry));
  if (slots == 0 || entries == 0) return 0;
  copy_bytes((u8 *)entries, (const u8 *)t->entries, t->count * sizeof(Entry));
  for (u32 i = 0; i < t->count; i++) slots[empty_slot(slots, mask, hash64(entries[i].key))] = i + 1;
  t->slots = slots;
  t->mask = mask;
  t->entries = entries;
  t->room = room;
  return 1;
}
// The entry of `key`, added with the number 0 if it was not there; 0 when
// there is no room for it.
static Entry *table_entry(Table *t, u64 key) {
  u32 s = hash64(key) & t->mask;
  for (;;) {
    u32 e = t->slots[s];
    if (e == 0) break;
    if (t->entries[e - 1].key == key) return &t->entries[e - 1];
    s = (s + 1) & t->mask;
  }
  if (t->count == t->room) {
    if (!table_grow(t)) return 0;
    s = empty_slot(t->slots, t->mask, hash64(key));
  }
  Entry *entry = &t->entries[t->count];
  entry->key = key;
  entry->value = 0;
  t->slots[s] = ++t->count;
  return entry;
}

// ---- Texts met before, found by their bytes: a name's or a file name's
// id among the counts' texts. Kept until `reset`, as the counts' texts
// are. ----
typedef struct { u32 hash, length; const u8 *bytes; i32 id; u32 check; } Text;
typedef struct { u32 *slots; u32 mask; Text *texts; u32 count, room; const Text *last; } Texts;
static Texts texts[2];

static u32 hash_bytes(const u8 *b, u32 n) {
  u64 h = n;
  u32 i = 0;
  for (; i + 8 <= n; i += 8) h = (h ^ load8(b + i)) * 0x9e3779b97f4a7c15ull;
  if (i < n) h = (h ^ load_first(b + i, n - i)) * 0x9e3779b97f4a7c15ull;
  return hash64(h);
}
static const u8 CHECK_FILE[9 + PAD] = "check.wav";

static int texts_grow(Texts *t) {
  u32 mask = t->slots ? t->mask * 2 + 1 : 255, room = t->slots ? t->room * 2 : 128;
  u32 *slots = empty_slots(mask);
  Text *list = take(room * sizeof(Text));
  if (slots == 0 || list == 0) return 0;
  if (t->count) copy_bytes((u8 *)list, (const u8 *)t->texts, t->count * sizeof(Text));
  for (u32 i = 0; i < t->count; i++) slots[empty_slot(slots, mask, list[i].hash)] = i + 1;
  t->slots = slots;
  t->mask = mask;
  t->texts = list;
  t->room = room;
  t->last = 0;
  return 1;
}
// The text b[0, n) of `kind`; 0 when its bytes are not UTF-8 or there is
// no room (*full set then).
static const Text *text_of(i32 kind, const u8 *b, u32 n, int *full) {
  Texts *t = &texts[kind];
  if (t->last && t->last->length == n && same(t->last->bytes, b, n)) return t->last;
  u32 h = hash_bytes(b, n);
  if (t->slots) {
    for (u32 s = h & t->mask; t->slots[s]; s = (s + 1) & t->mask) {
      const Text *found = &t->texts[t->slots[s] - 1];
      if (found->hash == h && found->length == n && same(found->bytes, b, n)) return t->last = found;
    }
  }
  i32 id = text_id(kind, b, n);
  if (id < 0) return 0;
  if ((t->slots == 0 || t->count == t->room) && !texts_grow(t)) { *full = 1; return 0; }
  u8 *kept = take(n + PAD);
  if (kept == 0) { *full = 1; return 0; }
  copy_bytes(kept, b, n);
  Text *text = &t->texts[t->count];
  text->hash = h;
  text->length = n;
  text->bytes = kept;
  text->id = id;
  text->check = kind == 1 && n == 9 && same(b, CHECK_FILE, n);
  t->slots[empty_slot(t->slots, t->mask, h)] = ++t->count;
  return t->last = text;
}

// ---- Times. A log runs in time order, so most times share their minute
// with the one before in their own way of writing the zone (none, Z, an
// offset: their lengths 23, 24 and 29): only their seconds and
// milliseconds are read then. ----
typedef struct { u8 bytes[29 + PAD]; u32 length; double minute_ms; } LastTime;
static LastTime last_times[3];

static int is_digit(u8 c) { return c >= '0' && c <= '9'; }
static double not_a_number(void) { return __builtin_nan(""); }
static int finite(double x) { return x - x == 0; }

// Whether the numbers name a minute the calendar has.
static int real_minute(u32 year, u32 month, u32 day, u32 hour, u32 minute) {
  static const u8 month_days[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
  int leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month >= 1 && month <= 12 && day >= 1 && day <= month_days[month - 1] + (month == 2 && leap) &&
         hour <= 23 && minute <= 59;
}
// Days from 1970-01-01 to the day of the proleptic Gregorian calendar.
static i64 days_from_civil(i64 year, u32 month, u32 day) {
  year -= month <= 2;
  i64 era = (year >= 0 ? year : year - 399) / 400;
  u32 year_of_era = (u32)(year - era * 400);
  u32 day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  u32 day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + (i64)day_of_era - 719468;
}
static u32 number(const u8 *b, u32 digits) {
  u32 value = 0;
  for (u32 i = 0; i < digits; i++) value = value * 10 + (u32)(b[i] - '0');
  return value;
}
// The time of b[0, n) as log-lines.js's timeMsRead reads it, where that
// reckons it from the numbers: with Z or an offset and a year from 100.
// *ask is set where timeMsRead asks Date.parse instead (no zone: the
// computer's; a year below 100), and the caller asks log-lines.js.
static double time_reckoned(const u8 *b, u32 n, int *ask) {
  if (n < 19 || n > 29) return not_a_number();
  for (u32 i = 0; i < 19; i++) {
    u8 c = b[i];
    int want = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : -1;
    if (want < 0 ? !is_digit(c) : c != want) return not_a_number();
  }
  u32 at = 19, millis = 0;
  if (at < n && b[at] == '.') {
    if (at + 4 > n || !is_digit(b[at + 1]) || !is_digit(b[at + 2]) || !is_digit(b[at + 3])) return not_a_number();
    if (at + 4 < n && is_digit(b[at + 4])) return not_a_number();
    millis = number(b + at + 1, 3);
    at += 4;
  }
  u32 zone_length = n - at, zone_hours = 0, zone_minutes = 0;
  int negative = 0;
  if (zone_length == 1 && b[at] == 'Z') {
    // UTC
  } else if (zone_length == 6 && (b[at] == '+' || b[at] == '-') && is_digit(b[at + 1]) && is_digit(b[at + 2]) &&
             b[at + 3] == ':' && is_digit(b[at + 4]) && is_digit(b[at + 5])) {
    negative = b[at] == '-';
    zone_hours = number(b + at + 1, 2);
    zone_minutes = number(b + at + 4, 2);
  } else if (zone_length == 0) {
    *ask = 1;
    return not_a_number();
  } else {
    return not_a_number();
  }
  u32 seconds = number(b + 17, 2);
  if (seconds > 59) return not_a_number();
  u32 year = number(b, 4), month = number(b + 5, 2), day = number(b + 8, 2);
  u32 hour = number(b + 11, 2), minute = number(b + 14, 2);
  if (!real_minute(year, month, day, hour, minute)) return not_a_number();
  if (year < 100 || zone_hours > 23 || zone_minutes > 59) {
    *ask = 1;
    return not_a_number();
  }
  i64 offset = (i64)(zone_hours * 60 + zone_minutes) * (negative ? -60000 : 60000);
  i64 ms = days_from_civil(year, month, day) * 86400000 + (i64)(hour * 60 + minute) * 60000 - offset;
  return (double)ms + seconds * 1000 + millis;
}

static u8 shortened[29 + PAD];

// The time reckoned here, or else read by log-lines.js.
static double time_reckoned_or_read(const u8 *b, u32 n, u32 *whole) {
  int ask = 0;
  double ms = time_reckoned(b, n, &ask);
  return ask ? time_read(b, n, whole) : ms;
}

static double time_ms(const u8 *b, u32 n) {
  // Microseconds, as Python's isoformat writes them: Date.parse reads the
  // time to its milliseconds and drops the rest, and so does this, from
  // the time written with its milliseconds alone.
  if (n >= 26 && n <= 32 && b[19] == '.' && is_digit(b[20]) && is_digit(b[21]) && is_digit(b[22]) &&
      is_digit(b[23]) && is_digit(b[24]) && is_digit(b[25]) && (n == 26 || !is_digit(b[26]))) {
    copy_bytes(shortened, b, 23);
    copy_bytes(shortened + 23, b + 26, n - 26);
    b = shortened;
    n -= 3;
  }
  u32 whole = 1;
  if (n != 23 && n != 24 && n != 29) return time_reckoned_or_read(b, n, &whole);
  LastTime *last = &last_times[n == 23 ? 0 : n == 24 ? 1 : 2];
  if (last->length == n && same(b, last->bytes, 16) && same(b + 23, last->bytes + 23, n - 23) &&
      b[16] == ':' && b[19] == '.') {
    u8 s1 = b[17], s2 = b[18], m1 = b[20], m2 = b[21], m3 = b[22];
    if (is_digit(s1) && is_digit(s2) && is_digit(m1) && is_digit(m2) && is_digit(m3) && s1 <= '5') {
      return last->minute_ms + ((s1 - '0') * 10 + (s2 - '0')) * 1000 + (m1 - '0') * 100 + (m2 - '0') * 10 +
             (m3 - '0');
    }
    return not_a_number();
  }
  double ms = time_reckoned_or_read(b, n, &whole);
  if (finite(ms) && whole && b[19] == '.') {
    copy_bytes(last->bytes, b, n);
    last->length = n;
    last->minute_ms = ms - ((b[17] - '0') * 10 + (b[18] - '0')) * 1000 -
                      ((b[20] - '0') * 100 + (b[21] - '0') * 10 + (b[22] - '0'));
  }
  return ms;
}

// The local hour of a time. Hours met before are kept by their hour of
// UTC, so that lines out of order seldom ask the browser again.
#define HOURS_KEPT 1024 // a month's hours
static double hour_windows[HOURS_KEPT][3];

static double local_hour(double ms) {
  double utc_hour = __builtin_floor(ms / 3600000.0);
  double *kept = hour_windows[(u32)(i64)utc_hour & (HOURS_KEPT - 1)];
  if (ms >= kept[0] && ms < kept[1]) return kept[2];
  double window[3];
  double hour = local_hour_read(ms, window);
  if (ms >= window[0] && ms < window[1] && window[2] == hour) {
    kept[0] = window[0];
    kept[1] = window[1];
    kept[2] = window[2];
  }
  return hour;
}

// ---- The counts of one call of `count`, which log-lines.js adds to its
// own before the next. ----
typedef struct {
  double min_ms, max_ms;
  i32 day, name;
  u32 check, fn[2], hours[24], spare;
} Cell;
static Table cell_ids, file_counts, tone_counts;
static Cell *cells;
static u32 cell_room;
static u32 *others; // pairs of a line's start and end, for log-lines.js
static u32 other_count, other_room;
static u8 *input;
static u32 input_room;
static i32 last_cell_key = -1, last_cell_day, last_cell = -1;

static int add_other(u32 start, u32 end) {
  if (other_count == other_room) {
    u32 room = other_room ? other_room * 2 : 4096;
    u32 *list = take(room * 8);
    if (list == 0) return 0;
    copy_bytes((u8 *)list, (const u8 *)others, other_count * 8);
    others = list;
    other_room = room;
  }
  others[other_count * 2] = start;
  others[other_count * 2 + 1] = end;
  other_count++;
  return 1;
}

// Counts one record; false when there is no room for its counts.
static int count(i32 fn, const Text *name, const Text *file, i32 tone, double ms) {
  double hour = local_hour(ms);
  double day_f = __builtin_floor(hour / 24);
  i32 day = (i32)day_f;
  u32 check = fn == CHECK_FUNCTION && tone == CHECK_TONE && file->check;
  i32 key = name->id * 2 + (i32)check;
  i32 c;
  if (key == last_cell_key && day == last_cell_day) {
    c = last_cell;
  } else {
    Entry *entry = table_entry(&cell_ids, (u64)(u32)key << 32 | (u32)day);
    if (entry == 0) return 0;
    if (entry->value == 0) {
      if (cell_ids.count > cell_room) {
        u32 room = cell_room ? cell_room * 2 : 256;
        Cell *list = take(room * sizeof(Cell));
        if (list == 0) return 0;
        copy_bytes((u8 *)list, (const u8 *)cells, (cell_ids.count - 1) * sizeof(Cell));
        cells = list;
        cell_room = room;
      }
      Cell *made = &cells[cell_ids.count - 1];
      zero_bytes((u8 *)made, sizeof(Cell));
      made->min_ms = __builtin_inf();
      made->max_ms = -__builtin_inf();
      made->day = day;
      made->name = name->id;
      made->check = check;
      entry->value = cell_ids.count;
    }
    c = (i32)entry->value - 1;
    last_cell_key = key;
    last_cell_day = day;
    last_cell = c;
  }
  Cell *cell = &cells[c];
  Entry *files = table_entry(&file_counts, (u64)(u32)c << 32 | (u32)file->id);
  Entry *tones = table_entry(&tone_counts, (u64)(u32)c << 32 | (u32)tone);
  if (files == 0 || tones == 0) return 0;
  cell->fn[fn]++;
  cell->hours[(i32)(hour - day_f * 24)]++;
  if (ms < cell->min_ms) cell->min_ms = ms;
  if (ms > cell->max_ms) cell->max_ms = ms;
  files->value++;
  tones->value++;
  return 1;
}

// ---- The plain shapes: the receivers' line byte for byte, as
// log-lines.js describes it (PLAIN_SHAPES there, the one place it is
// written), given to `shapes` below when the module starts. A shape is
// its values, each of a kind, and its parts: the bytes before each value
// and after the last. A line that is none of them is left to log-lines.js. ----
// TEXT: a text not counted (the path); NUMBER: a whole number not counted.
enum { TIME, TEXT, FUNCTION, NAME, FILENAME, TONE, NUMBER, KINDS }; // numbered as in log-lines.js
#define MAX_SHAPES 8
#define MAX_VALUES 16
#define MAX_PART 64
typedef struct { u8 bytes[MAX_PART + PAD]; u32 length; } Part; // PAD bytes of room after each part's bytes
typedef struct { u32 values; u8 kinds[MAX_VALUES]; Part parts[MAX_VALUES + 1]; } Shape;
static Shape shapes[MAX_SHAPES];
static u32 shape_count;
static u8 shape_text[4096];
static const u8 FUNCTIONS[2][10 + PAD] = { { 'g', 'e', 't', 'p', 'c', 'm', 'd', 'a', 't', 'a' },
                                     { 'g', 'e', 't', 'f', 'r', 'q', 'd', 'a', 't', 'a' } };

// Whether b[at, end) starts with the part.
static int starts_with(const u8 *b, u32 at, u32 end, const Part *part) {
  u32 n = part->length;
  if (end - at < n) return 0;
  for (u32 i = 0; i < n; i += 16) {
    u32 want = n - i >= 16 ? 0xffff : (1u << (n - i)) - 1;
    u32 equal = (u32)wasm_i8x16_bitmask(wasm_i8x16_eq(wasm_v128_load(b + at + i), wasm_v128_load(part->bytes + i)));
    if ((equal & want) != want) return 0;
  }
  return 1;
}
// The index of a string's closing quote from `at`; 0 where the text has an
// escape or a control character, or runs off the line (a string never
// ends at a line's first byte). *high is set when it holds a byte over 127.
static u32 string_end(const u8 *b, u32 at, u32 end, int *high) {
  const v128_t quote = wasm_i8x16_splat('"'), escape = wasm_i8x16_splat('\\'), control = wasm_i8x16_splat(32);
  u32 over = 0;
  for (u32 i = at; i < end; i += 16) {
    v128_t v = wasm_v128_load(b + i);
    u32 stops = (u32)wasm_i8x16_bitmask(wasm_v128_or(wasm_v128_or(wasm_i8x16_eq(v, quote), wasm_i8x16_eq(v, escape)),
                                                     wasm_u8x16_lt(v, control)));
    u32 highs = (u32)wasm_i8x16_bitmask(v);
    if (stops) {
      u32 k = (u32)__builtin_ctz(stops);
      if (i + k >= end || b[i + k] != '"') return 0;
      *high = (over | (highs & ((1u << k) - 1))) != 0;
      return i + k;
    }
    over |= highs;
  }
  return 0;
}
// The index of the first line feed from `at`, or `end`.
static u32 line_end(const u8 *b, u32 at, u32 end) {
  const v128_t feed = wasm_i8x16_splat('\n');
  for (u32 i = at; i < end; i += 16) {
    u32 feeds = (u32)wasm_i8x16_bitmask(wasm_i8x16_eq(wasm_v128_load(b + i), feed));
    if (feeds) {
      u32 k = i + (u32)__builtin_ctz(feeds);
      return k < end ? k : end;
    }
  }
  return end;
}
static int is_space(u8 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

enum { COUNTED, OTHER, FULL };

// Counts the line b[start, end) if it is of `shape`.
static __attribute__((always_inline)) int plain_shape(const Shape *shape, const u8 *b, u32 start, u32 end) {
  int high = 0, full = 0;
  double ms = 0;
  i32 fn = 0, tone = 0;
  const Text *name = 0, *file = 0;
  const u32 values = shape->values;
  const Part *parts = shape->parts;
  u32 i = start;
  for (u32 k = 0; k < values; k++) {
    if (!starts_with(b, i, end, &parts[k])) return OTHER;
    i += parts[k].length;
    const u32 kind = shape->kinds[k];
    switch (kind) {
    case FUNCTION:
      if (end - i < 10) return OTHER;
      fn = same(b + i, FUNCTIONS[0], 10) ? 0 : same(b + i, FUNCTIONS[1], 10) ? 1 : -1;
      if (fn < 0) return OTHER;
      i += 10;
      break;
    case TONE:
    case NUMBER: {
      // A whole number as JSON writes it (no fraction, no exponent), of at
      // most ten digits; the tone's a 32-bit integer.
      int negative = i < end && b[i] == '-';
      if (negative) i++;
      u32 digits_start = i;
      i64 value = 0;
      while (i < end && is_digit(b[i]) && i - digits_start <= 10) value = value * 10 + (b[i++] - '0');
      u32 digits = i - digits_start;
      if (digits == 0 || digits > 10 || (digits > 1 && b[digits_start] == '0')) return OTHER;
      if (i < end && (b[i] == '.' || b[i] == 'e' || b[i] == 'E')) return OTHER;
      if (kind == TONE) {
        if (negative) value = -value;
        if (value < -2147483648ll || value > 2147483647ll) return OTHER;
        tone = (i32)value;
      }
      break;
    }
    case TIME: {
      u32 value_end = string_end(b, i, end, &high);
      if (value_end == 0) return OTHER;
      ms = time_ms(b + i, value_end - i);
      if (!finite(ms)) return OTHER;
      i = value_end;
      break;
    }
    case TEXT:
      // A text that is not ASCII is UTF-8 or not: log-lines.js decides.
      i = string_end(b, i, end, &high);
      if (i == 0 || high) return OTHER;
      break;
    default: {
      u32 value_end = string_end(b, i, end, &high);
      if (value_end == 0) return OTHER;
      const Text *text = text_of(kind == NAME ? 0 : 1, b + i, value_end - i, &full);
      if (text == 0) return full ? FULL : OTHER;
      if (kind == NAME) name = text;
      else file = text;
      i = value_end;
    }
    }
  }
  if (!starts_with(b, i, end, &parts[values])) return OTHER;
  for (i += parts[values].length; i < end; i++) if (!is_space(b[i])) return OTHER;
  return count(fn, name, file, tone, ms) ? COUNTED : FULL;
}

// The shape tried first for a line is the one its byte at `pick_at`
// names, where the shapes' first parts differ (the others after it, in
// their order): no guess that a mixed log would keep getting wrong.
static u32 pick_at;
static u8 pick[256];

static int plain_line(const u8 *b, u32 start, u32 end) {
  if (shape_count == 0) return OTHER;
  u32 first = pick[b[start + pick_at]];
  int verdict = plain_shape(&shapes[first], b, start, end);
  for (u32 s = 0; verdict == OTHER && s < shape_count; s++) {
    if (s != first) verdict = plain_shape(&shapes[s], b, start, end);
  }
  return verdict;
}

// ---- What log-lines.js calls. ----

// Lets go of all that was kept: the next counts are another's, whose
// texts have other ids.
EXPORT("reset") void reset(void) {
  heap_top = &__heap_base;
  zero_bytes((u8 *)texts, sizeof texts);
  cell_ids.slots = file_counts.slots = tone_counts.slots = 0;
  cells = 0;
  cell_room = 0;
  others = 0;
  other_count = other_room = 0;
  input = 0;
  input_room = 0;
}
// Where to put `length` bytes of shapes for `shapes`; 0 when they are more
// than it takes.
EXPORT("shape_text") u8 *shape_text_of(u32 length) { return length <= sizeof shape_text ? shape_text : 0; }
// Takes the `length` bytes put at shape_text's address as the plain
// shapes, each its number of values, each value's kind, its part's length
// and bytes, and then the last part's length and bytes; returns how many
// shapes, or 0 (and matches none) when they are not shapes this module can
// match: more than it holds, or one without exactly one of each value a
// record is counted by.
EXPORT("shapes") u32 shapes_read(u32 length) {
  const u32 counted_by = 1u << TIME | 1u << FUNCTION | 1u << NAME | 1u << FILENAME | 1u << TONE;
  u32 at = 0, count = 0;
  shape_count = pick_at = 0;
  zero_bytes(pick, sizeof pick);
  if (length > sizeof shape_text) return 0;
  while (at < length) {
    if (count == MAX_SHAPES) return 0;
    Shape *shape = &shapes[count];
    u32 values = shape_text[at++], seen = 0;
    if (values == 0 || values > MAX_VALUES) return 0;
    for (u32 k = 0; k <= values; k++) {
      if (k < values) {
        if (at >= length || shape_text[at] >= KINDS) return 0;
        u32 kind = shape->kinds[k] = shape_text[at++];
        if (kind != TEXT && kind != NUMBER && (seen & (1u << kind))) return 0;
        seen |= 1u << kind;
      }
      if (at >= length) return 0;
      u32 n = shape_text[at++];
      if (n == 0 || n > MAX_PART || n > length - at) return 0;
      zero_bytes(shape->parts[k].bytes, sizeof shape->parts[k].bytes);
      copy_bytes(shape->parts[k].bytes, shape_text + at, n);
      shape->parts[k].length = n;
      at += n;
    }
    if ((seen & ~(1u << TEXT | 1u << NUMBER)) != counted_by) return 0;
    shape->values = values;
    count++;
  }
  // The first byte at which first parts differ (within PAD bytes of a
  // line's start, which can always be read), and for each byte there the
  // first shape whose first part has it.
  int found = 0;
  for (u32 k = 1; k < count && !found; k++) {
    for (u32 i = 0; i < shapes[0].parts[0].length && i < shapes[k].parts[0].length && i < PAD && !found; i++) {
      found = shapes[0].parts[0].bytes[i] != shapes[k].parts[0].bytes[i];
      if (found) pick_at = i;
    }
  }
  for (u32 k = count; k-- > 0;) {
    if (pick_at < shapes[k].parts[0].length) pick[shapes[k].parts[0].bytes[pick_at]] = (u8)k;
  }
  shape_count = count;
  return count;
}
// Where to put `length` bytes of lines for `count`; 0 when there is no
// room for them.
EXPORT("input") u8 *input_of(u32 length) {
  if (length > 0x40000000u) return 0; // a gigabyte at once: log-lines.js reads it itself
  if (length > input_room) {
    // Room for an eighth more: the next bytes are the next chunk of the
    // same size, with the line the last one cut.
    u32 room_length = length + length / 8;
    u8 *room = take(room_length + PAD);
    if (room == 0) return 0;
    input = room;
    input_room = room_length;
  }
  zero_bytes(input + length, PAD);
  return input;
}
// Counts the plain lines of the `length` bytes put at input_of's address
// (whole lines: a last one without a line end too) and lists the others,
// but for empty ones; returns the number counted, or -1 when there was no
// room for the counts (then nothing of these bytes is to be taken).
EXPORT("count") i32 count_lines(u32 length) {
  if (!table_clear(&cell_ids) || !table_clear(&file_counts) || !table_clear(&tone_counts)) return -1;
  other_count = 0;
  last_cell_key = -1;
  i32 counted = 0;
  const u8 *b = input;
  for (u32 start = 0; start < length;) {
    u32 end = line_end(b, start, length);
    if (end > start) {
      int verdict = end - start > MAX_LINE ? OTHER : plain_line(b, start, end);
      if (verdict == COUNTED) counted++;
      else if (verdict == FULL || !add_other(start, end)) return -1;
    }
    start = end + 1;
  }
  return counted;
}
EXPORT("others") u32 *others_of(void) { return others; }
EXPORT("other_count") u32 other_count_of(void) { return other_count; }
EXPORT("cells") Cell *cells_of(void) { return cells; }
EXPORT("cell_count") u32 cell_count_of(void) { return cell_ids.count; }
EXPORT("file_counts") Entry *file_counts_of(void) { return file_counts.entries; }
EXPORT("file_count") u32 file_count_of(void) { return file_counts.count; }
EXPORT("tone_counts") Entry *tone_counts_of(void) { return tone_counts.entries; }
EXPORT("tone_count") u32 tone_count_of(void) { return tone_counts.count; }
