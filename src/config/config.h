#pragma once

#include <string>

// Connection settings of the catalogue database.
struct DbConfig {
    std::string Host = "127.0.0.1";
    std::string Port = "3306";
    std::string User = "root";
    std::string Password;
    std::string Db = "varnelo";
};

// Resumable uploads; each a decimal number, empty for the default.
struct TusConfig {
    std::string MaxSize;  // bytes in one upload; default 0: no limit
    std::string
        ExpireSeconds;    // an unfinished upload's lifetime since its last byte; default 86400
    std::string PerUser;  // unfinished uploads of one user at once; default 20, 0: no limit
};

// Downloads of many entries as one ZIP archive; each a decimal number, empty
// for the default.
struct ArchiveConfig {
    std::string MaxFiles;          // entries in one archive; default 1000
    std::string MaxBytes;          // their stored bytes together; default 20 GiB
    std::string CompressionLevel;  // 0 (default): stored; 1 to 9: deflate at that level
};

// The activity log; a decimal number, empty for the default.
struct ActivityConfig {
    std::string RetentionDays;  // records older than this go; default 365, 0 keeps them all
};

// The background scrub of the stored files; each a decimal number, empty for
// the default.
struct StorageConfig {
    std::string ScrubBytesPerSecond;  // this instance's read rate; default 8 MiB/s, 0: off
    std::string ScrubPauseSeconds;    // from the end of a pass to the next; default 3600
    // Versions and the trash; whole numbers, empty for the default.
    std::string VersionsKeepLast;  // each entry's newest versions always kept; default 10
    std::string VersionsKeepDays;  // beyond those, daily ones kept this long; default 30
    std::string TrashKeepDays;     // a removed entry's time in the trash; default 30
};

// Settings of the service: built-in defaults overlaid by ./conf/config.json.
struct Config {
    std::string Host = "0.0.0.0";
    std::string Port = "9800";
    std::string LogFile = "./logs/varnelo.log";
    DbConfig Db;
    std::string SessionKey;
    TusConfig Tus;
    ArchiveConfig Archive;
    // Beyond the public API: where health and metrics are served ("" turns
    // that listener off) and how long a stop waits for requests in flight,
    // in seconds.
    std::string OpsAddress = "127.0.0.1:9801";
    std::string StopTimeout = "30";
    ActivityConfig Activity;
    // Proxies whose X-Forwarded-For names the client (addresses or networks,
    // separated by commas); every other peer is the client itself.
    std::string TrustedProxies;
    StorageConfig Storage;

    // Overlays ./conf/config.json. False only when the file cannot be opened;
    // a malformed file applies nothing and still returns true.
    bool LoadConfig();
    // Overlays the JSON text; false when nothing could be applied.
    bool applyJson(std::string_view text);
    std::string Address() const;
};
