// The names of the files the system keeps in its program directory.
#ifndef COMMON_BASE_FILE_NAMES_H_
#define COMMON_BASE_FILE_NAMES_H_

constexpr char kIncomingList[] = "CProxies.txt";
constexpr char kArchiveFolder[] = "Old_CProxies";

constexpr char kHttpFile[] = "HTTP.txt";
constexpr char kBattleNetFile[] = "BattleNet.txt";
constexpr char kIpBannedFile[] = "IPBanned.txt";
constexpr char kDeniedSocksFile[] = "Denied_Socks.txt";

// In the sorter's append order.
constexpr const char* kCategoryFiles[] = {kHttpFile, kBattleNetFile, kIpBannedFile,
                                          kDeniedSocksFile};

// The incoming list while a sorter run holds it: taken under a name of
// the programs' own, so that a list the checker starts meanwhile is a new
// file (incoming.h).
constexpr char kTakenList[] = "CProxies.txt.sorting";

// Lines written to the taken list after it was read, while they are
// written out as a list of their own, before they take the name
// kTakenList (incoming.h).
constexpr char kLateListTemporary[] = "CProxies.txt.late-tmp";

// The sorter's undo record while a run is in progress (run_journal.h).
constexpr char kJournalFile[] = "Sorvane.undo";

#endif  // COMMON_BASE_FILE_NAMES_H_
