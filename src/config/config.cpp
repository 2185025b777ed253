/*
 * Fills the settings object from JSON by way of tables that pair each member name with a pointer
 * to the string field it sets. LoadConfig reads the whole file into memory and passes it to
 * applyJson, which writes straight into this object, so it belongs before anything that copies the
 * settings. Numbers stay text here; the database port, for one, is parsed and range-checked only
 * in initDb.
 */
#include "config/config.h"

#include "platform/codec/json_reader.h"

#include <fstream>
#include <iterator>
#include <sstream>

std::string Config::Address() const { return Host + ":" + Port; }

bool Config::applyJson(std::string_view text) {
    using platform::JsonMember;
    using Kind = JsonMember::Kind;
    // The nested tables come before the top-level one, which keeps their addresses; they must stay
    // alive until readJsonObject returns.
    const std::vector<JsonMember> dbMembers = {
        {"Host", Kind::Text, &Db.Host}, {"Port", Kind::Text, &Db.Port},
        {"User", Kind::Text, &Db.User}, {"Password", Kind::Text, &Db.Password},
        {"Db", Kind::Text, &Db.Db},
    };
    const std::vector<JsonMember> tusMembers = {
        {"MaxSize", Kind::Text, &Tus.MaxSize},
        {"ExpireSeconds", Kind::Text, &Tus.ExpireSeconds},
        {"PerUser", Kind::Text, &Tus.PerUser},
    };
    const std::vector<JsonMember> archiveMembers = {
        {"MaxFiles", Kind::Text, &Archive.MaxFiles},
        {"MaxBytes", Kind::Text, &Archive.MaxBytes},
        {"CompressionLevel", Kind::Text, &Archive.CompressionLevel},
    };
    const std::vector<JsonMember> activityMembers = {
        {"RetentionDays", Kind::Text, &Activity.RetentionDays},
    };
    const std::vector<JsonMember> storageMembers = {
        {"ScrubBytesPerSecond", Kind::Text, &Storage.ScrubBytesPerSecond},
        {"ScrubPauseSeconds", Kind::Text, &Storage.ScrubPauseSeconds},
        {"VersionsKeepLast", Kind::Text, &Storage.VersionsKeepLast},
        {"VersionsKeepDays", Kind::Text, &Storage.VersionsKeepDays},
        {"TrashKeepDays", Kind::Text, &Storage.TrashKeepDays},
    };
    // A new setting needs a row here as well as its field.
    const std::vector<JsonMember> members = {
        {"Host", Kind::Text, &Host},
        {"Port", Kind::Text, &Port},
        {"LogFile", Kind::Text, &LogFile},
        {"Db", Kind::Object, nullptr, nullptr, &dbMembers},
        {"SessionKey", Kind::Text, &SessionKey},
        {"Tus", Kind::Object, nullptr, nullptr, &tusMembers},
        {"Archive", Kind::Object, nullptr, nullptr, &archiveMembers},
        {"OpsAddress", Kind::Text, &OpsAddress},
        {"StopTimeout", Kind::Text, &StopTimeout},
        {"Activity", Kind::Object, nullptr, nullptr, &activityMembers},
        {"TrustedProxies", Kind::Text, &TrustedProxies},
        {"Storage", Kind::Object, nullptr, nullptr, &storageMembers},
    };
    // The reader's message ends with this call; callers get only the bool.
    std::string error;
    return platform::readJsonObject(text, members, platform::JsonTypeMismatch::Skip, error);
}

bool Config::LoadConfig() {
    // The path is relative, so it depends on the process's working directory.
    std::ifstream file("./conf/config.json", std::ios::binary);
    if (!file) return false;
    std::ostringstream content;
    content << file.rdbuf();
    // The temporary string outlives the call, so the view taken of it stays valid throughout.
    applyJson(content.str());
    return true;
}
