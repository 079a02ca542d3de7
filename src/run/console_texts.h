// Everything the run prints, each text written once here exactly as printed:
// the texts on standard output, and the fixed parts of the lines on standard
// error, which read "bidclean: NAME: CAUSE".
#pragma once

#include <string_view>

namespace bidclean::text {

inline constexpr std::string_view banner = "\nGORVATIK <ZELKO v1.7_8> server to clean ZELKO.BID\n";
inline constexpr std::string_view store_not_found = "\nFile NEBRIKA.DMS not found!\n";
inline constexpr std::string_view store_not_read = "\nFile NEBRIKA.DMS could not be read!\n";
inline constexpr std::string_view list_not_found = "\nFile ZELKO.BID not found!\n\n";
inline constexpr std::string_view list_busy =
    "\nZELKO.BID is being cleaned by another run, left unchanged!\n";
inline constexpr std::string_view temp_not_opened = "\nE1\n\n";
inline constexpr std::string_view list_not_read = "\nFile ZELKO.BID could not be read!\n";
inline constexpr std::string_view temp_not_written = "\nFile ZKBID$$$ could not be written!\n";
inline constexpr std::string_view access_lost =
    "\nZELKO.BID would lose its owner's write access, left unchanged!\n";
inline constexpr std::string_view list_changed =
    "\nZELKO.BID changed during the run, left unchanged!\n";
inline constexpr std::string_view list_not_replaced =
    "\nZELKO.BID could not be replaced, the new list stays in ZKBID$$$!\n";
inline constexpr std::string_view list_is_store =
    "\nZELKO.BID is a message store, left unchanged!\n";
inline constexpr std::string_view list_link_refused =
    "\nZELKO.BID is reached through a link that is not followed, left unchanged!\n";
inline constexpr std::string_view store_link_refused =
    "\nFile NEBRIKA.DMS is reached through a link that is not followed!\n";
inline constexpr std::string_view no_random_numbers =
    "\nNo random numbers for the key hash, ZELKO.BID left unchanged!\n";
inline constexpr std::string_view list_has_links = "\nZELKO.BID has other names, left unchanged!\n";
inline constexpr std::string_view leftover_not_added =
    "\nZKBID$$$ could not be added to ZELKO.BID, both kept!\n";
// Followed by the starting size, ", ending ", the ending size and a line feed.
inline constexpr std::string_view summary = "\nZELKO.BID: starting byte ";
inline constexpr std::string_view summary_ending = ", ending ";

// Standard error: the program's name, then the file's name and this, then the
// cause (an error's text, or one of the causes below) and a line feed.
inline constexpr std::string_view cause_prefix = "bidclean: ";
inline constexpr std::string_view cause_separator = ": ";
inline constexpr std::string_view not_a_file = "not an ordinary file";
inline constexpr std::string_view random_source = "getrandom"; // in place of a file's name
inline constexpr std::string_view store_shrank = "shorter than when it was measured";
inline constexpr std::string_view locked_by = "locked by process ";
inline constexpr std::string_view locked_by_unknown = "locked by another run";
inline constexpr std::string_view temp_is_link = "a symbolic link has that name";
inline constexpr std::string_view temp_not_file = "something other than a file has that name";
inline constexpr std::string_view temp_has_links = "a file with another name has that name";
inline constexpr std::string_view temp_is_list = "it is the list itself";
inline constexpr std::string_view temp_is_store = "it is the message store";
inline constexpr std::string_view temp_left_unlocked =
    "left by an earlier run; runs cannot lock each other out here, so it stays";
inline constexpr std::string_view list_removed = "removed during the run";
inline constexpr std::string_view replaced_meanwhile = "replaced by another file during the run";
inline constexpr std::string_view list_shortened = "shortened during the run";
inline constexpr std::string_view list_modified = "rewritten during the run";
inline constexpr std::string_view list_never_quiet = "appended to without a pause";
inline constexpr std::string_view owner_cannot_write = "its owner could not write the new list";
inline constexpr std::string_view not_durable =
    "replaced, but a sync failed: the new list may not survive a power loss";
inline constexpr std::string_view late_lost =
    "bytes appended to the old list just after the replacement could not be added";
inline constexpr std::string_view old_still_open =
    "the old list is still open for writing; what is appended to it now misses the new list";
// Followed by the link owner's user id and link_untrusted_end.
inline constexpr std::string_view link_untrusted = "a symbolic link of user ";
inline constexpr std::string_view link_untrusted_end =
    " leads to a file that user could not have changed";
inline constexpr std::string_view became_link = "made a symbolic link while it was opened";
inline constexpr std::string_view other_store = "it is the message store of its own directory";
inline constexpr std::string_view other_names =
    "it has other names (hard links), which a new list would part from it";
inline constexpr std::string_view leftover_merged =
    "left by a run that was stopped; its BIDs were added to the list";
inline constexpr std::string_view no_lease =
    "no lease could be had: appends through a descriptor held open may be lost";
inline constexpr std::string_view old_kept =
    "the old list stays here, and the next run adds its BIDs to the list";
inline constexpr std::string_view left_unchanged = "; ZELKO.BID left unchanged";
// Each followed by left_unchanged: a size past what the run's tables hold.
inline constexpr std::string_view too_many_keys = "too many keys";
inline constexpr std::string_view key_too_long = "key too long";
// Followed by the count of bytes.
inline constexpr std::string_view tail_ignored = "ignored the last ";
inline constexpr std::string_view tail_ignored_end =
    " bytes, which do not make a whole 128-byte record";
inline constexpr std::string_view temp_appeared =
    "a file of that name appeared during the run; it stays for the next run";
inline constexpr std::string_view not_cut_back =
    "could not be cut back to its length before, and may end in part of a BID";
inline constexpr std::string_view unmarked =
    "the new list could not be marked: a BID a stop parts would not be put together again";
// Where the files are after a swap that was undone, each on the file now
// under ZKBID$$$.
inline constexpr std::string_view new_list_kept =
    "the new list, written to while it had the list's name, stays here for the next run to take in";
inline constexpr std::string_view other_file_back =
    "the file put here in place of the new list is back here, for the next run to take in";
inline constexpr std::string_view not_undone =
    "the swap could not be undone: the list as it was read is here, for the next run to take in";

// The options, which open no file. The usage line also goes to standard
// error after a refused argument, which follows one of these causes.
inline constexpr std::string_view usage =
    "usage: bidclean [-C DIR] [-h | --help | -V | --version]\n";
inline constexpr std::string_view help =
    "Cleans ZELKO.BID in the working directory or in DIR against nebrika.dms; see man bidclean.\n";
// Followed by the version and a line feed.
inline constexpr std::string_view version = "bidclean ";
// Followed by the argument and a line feed.
inline constexpr std::string_view unknown_argument = "unknown argument ";
inline constexpr std::string_view extra_argument = "unexpected argument ";
inline constexpr std::string_view needs_directory = "option -C needs a directory";

// Every text above, for checks that each one is documented; one a line, so
// that adding one changes one line.
// clang-format off
inline constexpr std::string_view all_texts[] = {
    banner,
    store_not_found,
    store_not_read,
    list_not_found,
    list_busy,
    temp_not_opened,
    list_not_read,
    temp_not_written,
    access_lost,
    list_changed,
    list_not_replaced,
    list_is_store,
    list_link_refused,
    store_link_refused,
    no_random_numbers,
    list_has_links,
    leftover_not_added,
    summary,
    summary_ending,
    cause_prefix,
    cause_separator,
    not_a_file,
    random_source,
    store_shrank,
    locked_by,
    locked_by_unknown,
    temp_is_link,
    temp_not_file,
    temp_has_links,
    temp_is_list,
    temp_is_store,
    temp_left_unlocked,
    list_removed,
    replaced_meanwhile,
    list_shortened,
    list_modified,
    list_never_quiet,
    owner_cannot_write,
    not_durable,
    late_lost,
    old_still_open,
    link_untrusted,
    link_untrusted_end,
    became_link,
    other_store,
    other_names,
    leftover_merged,
    no_lease,
    old_kept,
    left_unchanged,
    too_many_keys,
    key_too_long,
    tail_ignored,
    tail_ignored_end,
    temp_appeared,
    not_cut_back,
    unmarked,
    new_list_kept,
    other_file_back,
    not_undone,
    usage,
    help,
    version,
    unknown_argument,
    extra_argument,
    needs_directory,
};
// clang-format on

} // namespace bidclean::text
