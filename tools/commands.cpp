// The table of commands with their help, and the commands that need no port: the catalogue, the
// versions and the help itself.
#include "commands.h"

#include "command_support.h"
#include "core/text.h"
#include "json_writer.h"
#include "operands.h"
#include "value_check.h"

namespace qlx::tool {

namespace {

void RunSettings(const Invocation& invocation, Output& output) {
  CJsonWriter json;
  json.BeginObject();
  json.Key("settings");
  json.BeginArray();
  std::vector<std::vector<std::string>> table{{"Id", "Setting", "Type"}};
  for (const PropertyEntry* entry = PropertyCatalogue; entry->name[0] != u'\0'; ++entry) {
    const std::string type = IsNumberSetting(*entry) ? "number" : "string";
    // BaudRate.RP is listed for the capability file, which holds it; no port stores it.
    const bool portSetting = !IsCapabilityRow(*entry);
    table.push_back({Decimal(entry->id), SettingName(*entry),
                     portSetting ? type : type + ", a capability row only (qlx caps), not a port setting"});
    json.BeginObject();
    json.Key("id");
    json.Number(entry->id);
    json.Key("name");
    json.String(SettingName(*entry));
    json.Key("type");
    json.String(type);
    json.Key("port_setting");
    json.Bool(portSetting);
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
  output.out = invocation.json ? json.Text() : Table(table);
}

void RunVersion(const Invocation& invocation, Output& output) {
  std::u16string library;
  // Version is static, so no client is made and the target is not consulted. The failure is thrown
  // here and not through Check because no Topic act describes asking for a version.
  const uint32_t rc = CClient::Version(library);
  if (rc != QLX_OK) throw OperationError{rc, "the library did not report its version"};
  if (invocation.json) {
    CJsonWriter json;
    json.BeginObject();
    json.Key("tool");
    json.String(QLX_TOOL_VERSION);
    json.Key("library");
    json.String(Utf16ToUtf8(library));
    json.EndObject();
    output.out = json.Text();
  } else {
    // Prints two lines, the tool's version and then the library's, since the two are obtained
    // separately: one is compiled into the tool, the other is asked for at run time.
    output.out = std::string("qlx ") + QLX_TOOL_VERSION + "\nlibrary " + Utf16ToUtf8(library) + "\n";
  }
}

// No operand gives the overview, one or two give the help of a command. The table allows at most
// two operands because command names have at most two words.
void RunHelp(const Invocation& invocation, Output& output) {
  if (invocation.operands.empty()) {
    output.out = OverviewHelp();
    return;
  }
  std::string name = invocation.operands[0];
  // Joins the words the way the table spells them: the operands "custom" and "set" become "custom
  // set".
  if (invocation.operands.size() > 1) name += " " + invocation.operands[1];
  // "custom" alone is only the common first word of several commands and has no row of its own, so
  // FindCommand would return nullptr for it. This branch must therefore come before the lookup; it
  // prints the help of each command in the group.
  if (name == "custom") {
    for (const auto& command : Commands()) {
      // Compares the first seven characters, the space included. A shorter name such as "add" is
      // compared as a whole and does not match, so no length test is needed.
      if (std::string(command.name).compare(0, 7, "custom ") != 0) continue;
      // Puts a blank line between two help texts but not before the first; this relies on
      // output.out being empty when the command starts.
      if (!output.out.empty()) output.out += "\n";
      output.out += CommandHelp(command);
    }
    return;
  }
  // The lookup also resolves aliases, so 'qlx help rm' shows the help of "del".
  const CommandSpec* command = FindCommand(name);
  if (command == nullptr) throw UsageError{"no help for unknown command '" + name + "'", "help", ""};
  output.out = CommandHelp(*command);
}

// OverviewHelp searches the operand texts of the table for exactly this string. If the wording in
// the rows changes, it must change here too, or the overview shows the long form and its operand
// column grows for every command.
const char kKindOperand[] = "[--string|--number|--binary]";

// CommandHelp appends this to each command whose operand text contains SETTING, so the rows
// themselves need not repeat it.
const char kSettingNote[] =
    "SETTING is a name of the catalogue in any letter case (BaudRate, baudrate) or its number;\n"
    "'qlx settings' lists them.\n";

}  // namespace

const std::vector<CommandSpec>& Commands() {
  static const std::vector<CommandSpec> commands = {
      {"ports", "", "list the ports", "Prints the name of every port, one a line, in the order they were added.\n", 0,
       0, false, "", RunPorts},
      {"add", "", "add a port and print its new name",
       "Adds a port under the first free name of LMVPRT001 to LMVPRT999 and prints that name.\n", 0, 0, false, "", RunAdd},
      {"del", "PORT", "delete a port and everything stored for it",
       "Deletes the port with its settings and custom values. A port that does not exist is an error.\n", 1, 1, false, "",
       RunDel},
      {"show", "PORT", "every setting of a port, with the defaults",
       "Prints every setting of the catalogue for the port: the stored value, \"(default N)\" when the\n"
       "capability file gives the value, or \"(unset)\". Strings are shown in quotes. The library answers\n"
       "an unset number with its default, so a stored number equal to the default shows as the default.\n",
       1, 1, false, "", RunShow},
      {"get", "PORT SETTING", "print one setting of a port",
       "Prints the setting's value: the stored one, or for a number its default from the capability file.\n", 2, 2,
       false, "", RunGet},
      {"set", "PORT SETTING VALUE", "store one setting of a port",
       "Stores the value. The catalogue decides its type: a number setting takes an unsigned 32-bit\n"
       "number in decimal or with 0x in hexadecimal, a string setting any text (also empty: \"\").\n"
       "Parity takes none, odd or even; FlowControl and FlowControl.DM none, xon-xoff, rts-cts or\n"
       "dtr-dsr; KeepaliveEnable and UseGetCount off or on.\n"
       "A number must be one that the capability file allows (its list, else its range) and at most\n"
       "2147483647 (larger ones read back as 2147483647); without a capability file nothing can be\n"
       "checked and nothing is stored ('qlxd install' puts the file in place). --force stores it anyway.\n",
       3, 3, false, "--force", RunSet},
      {"unset", "PORT SETTING", "remove a stored setting (its default applies again)",
       "Removes the stored value; a setting that is not stored is no error.\n", 2, 2, false, "", RunUnset},
      {"caps", "SETTING", "allowed values, range and default of a setting",
       "Prints what the capability file holds for the setting: the list of allowed values, the range\n"
       "and the default; \"(none)\" for a part that it does not hold. BaudRate.RP is a row of the\n"
       "capability file only: no port stores it, and get, set and unset refuse it.\n",
       1, 1, false, "", RunCaps},
      {"capvalue", "PORT [SELECTOR]", "the capability value derived from the port's type",
       "Prints capability 21 of the port, derived from its PortType and DeviceType; SELECTOR (a number,\n"
       "0 when left out) chooses between the values of some port types.\n",
       1, 2, false, "", RunCapValue},
      {"custom list", "PORT", "list the custom values of a port (also: custom PORT)",
       "Prints the key, type and value of every custom value of the port.\n", 1, 1, false, "", RunCustomList},
      {"custom get", "PORT KEY [--string|--number|--binary]", "print a custom value",
       "Prints the custom value stored under KEY, read as a string (the default), a number or binary\n"
       "data (printed in hexadecimal). A value of another type than the one asked for is not found.\n",
       2, 2, true, "", RunCustomGet},
      {"custom set", "PORT KEY VALUE [--string|--number|--binary]", "store a custom value",
       "Stores VALUE under KEY as a string (the default), a number (decimal, or 0x and hexadecimal) or\n"
       "binary data: pairs of hexadecimal digits (\"01 02 ff\"), or @FILE for the bytes of a file.\n"
       "A key may not hold '/'.\n",
       3, 3, true, "", RunCustomSet},
      {"custom del", "PORT KEY", "delete a custom value",
       "Deletes the custom value; a key that does not exist is no error.\n", 2, 2, false, "", RunCustomDel},
      {"export", "", "print the whole configuration as a JSON document",
       "Prints every port with its settings (those that differ from their default, and the strings\n"
       "stored) and its custom values with their types, sorted by name, as a document that 'qlx apply'\n"
       "reads. Two targets with the same configuration export the same bytes.\n",
       0, 0, false, "", RunExport},
      {"apply", "FILE", "make the target match a configuration document ('-': standard input)",
       "Changes the target so that 'qlx export' would print FILE's configuration: ports that FILE names\n"
       "are created under their names (LMVPRT001 to LMVPRT999), settings and custom values are stored,\n"
       "and a setting or custom value given as null is removed. Nothing else is deleted unless --prune\n"
       "is given: then ports, settings and custom values that FILE does not name are removed.\n"
       "Values are checked against the capability file first (--force skips that); when anything is\n"
       "wrong, nothing is touched. The change is one transaction: when any part of it fails, the\n"
       "target is left as it was. --dry-run prints the difference and changes nothing.\n"
       "Exit status 0 when it succeeded, whether or not anything changed; with --detailed-exitcode, 8\n"
       "when something changed. With --dry-run, 8 when something would change.\n",
       1, 1, false, "--dry-run --detailed-exitcode --prune --force", RunApply},
      {"history", "", "the changes that apply and rollback made, newest first",
       "Lists the changes kept (the last 10 that apply or rollback made), newest first: its number\n"
       "for 'qlx rollback', the time (UTC), the account, how many changes it made and the ports.\n"
       "Changes made one call at a time (set, add, ...) are not kept.\n",
       0, 0, false, "", RunHistory},
      {"rollback", "[N]", "put back the configuration the N-th newest change replaced (default 1)",
       "Applies the configuration that change N of 'qlx history' replaced, as one transaction and\n"
       "with everything it did not hold removed; itself a change that the history keeps, so\n"
       "'qlx rollback' twice puts the change back. --dry-run prints the difference and changes\n"
       "nothing. Exit status as for apply.\n",
       0, 1, false, "--dry-run --detailed-exitcode", RunRollback},
      {"diff", "FILE", "the difference between the target and a configuration document",
       "The same as 'qlx apply --dry-run FILE': one line a change, '+' added, '-' removed, '~' changed.\n"
       "Exit status 0 without a difference, 8 with one.\n",
       1, 1, false, "--prune --force", RunDiff},
      {"check", "", "verify the property file and the capability file",
       "Reads both files of the data folder and says for each whether it is missing, readable, or\n"
       "damaged (with the line of the first fault). Exit status 6 when a file is damaged. A damaged\n"
       "file is never changed by qlx: restore it from a copy, or move it away to start afresh.\n",
       0, 0, false, "", RunCheck},
      {"where", "", "the data folder and its files, and whether each exists",
       "Prints the data folder of this machine, the property file and the capability file, and for\n"
       "each whether it exists. With --target it says that the service's own files are used.\n",
       0, 0, false, "", RunWhere},
      {"ui", "[--port N] [--no-browser] [--targets FILE]", "serve the configuration console in a web browser on this machine",
       "Serves a console for the target (for each target when --target is given several times, and\n"
       "with --targets FILE for every target the file lists, one a line: HOST:PORT, ':' or 'local' for\n"
       "this machine's files) on 127.0.0.1, and opens it in the browser through a start page that only\n"
       "this account can read. With --no-browser it prints the start address instead: it lets one\n"
       "browser in, once, so do not share it. Several targets are also shown side by side. --port N\n"
       "listens on port N (default: a free port). Ends with Ctrl-C.\n",
       0, 0, false, "--port --no-browser --targets", RunUi},
      {"watch", "[PORT...]", "print each change of the configuration as it happens",
       "Prints one line a change, in the form of 'qlx diff': '+ port NAME' and '- port NAME' for a\n"
       "port added or deleted, '~ PORT SETTING: OLD -> NEW' for a setting ('+' when it was unset, '-'\n"
       "when it is removed) and the same with 'custom KEY' for a custom value. A number the port does\n"
       "not store shows as its default, '(default N)', as 'qlx show' shows it. With PORT operands only\n"
       "the changes of those ports are printed. Several changes in a row may come as one.\n"
       "On this machine the data folder's change notices wake it; through --target one connection\n"
       "to the service carries each change. A service that does not know the watch request is read\n"
       "every second instead (a note on standard error says so). With --json each line is one JSON\n"
       "object: first {\"event\": \"start\", \"path\": ..., \"configuration\": {the export}}, then\n"
       "{\"event\": \"change\", \"action\": ..., \"port\": ...} as 'qlx apply --json' shows changes,\n"
       "a setting's with \"before_source\" and \"after_source\": stored, default or unset.\n"
       "Ends with Ctrl-C, or with exit status 4 when the service is lost and cannot be reached again.\n",
       0, 999, false, "", RunWatch},
      {"settings", "", "the catalogue: number, name and type of each setting", "", 0, 0, false, "", RunSettings},
      {"version", "", "versions of the tool and of the library", "", 0, 0, false, "", RunVersion},
      {"help", "[COMMAND]", "this overview, or the help of one command", "", 0, 2, false, "", RunHelp},
  };
  return commands;
}

// Returns the row for a name or an alias, or nullptr when there is none. The match is exact,
// letter case included, and a two-word name must have a single space between its words.
const CommandSpec* FindCommand(std::string_view name) {
  static const std::pair<const char*, const char*> kAliases[] = {
      {"list", "ports"},
      {"ls", "ports"},
      {"delete", "del"},
      {"rm", "del"},
      {"capabilities", "caps"},
      {"info", "where"},
      {"custom ls", "custom list"},
      {"custom delete", "custom del"},
      {"custom rm", "custom del"},
  };
  // The scan goes on after a hit, with name now holding the real name. That is harmless as long as
  // no real name is also listed as an alias; otherwise one lookup could be rewritten twice. The
  // new view points at a string literal, so it does not dangle.
  for (const auto& [alias, real] : kAliases) {
    if (name == alias) name = real;
  }
  for (const auto& command : Commands()) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

std::string UsageLine(const CommandSpec& command) {
  std::string line = std::string("usage: qlx ") + command.name;
  // The test keeps a command without operands, such as "ports", from ending in a blank.
  if (command.operands[0] != '\0') line += std::string(" ") + command.operands;
  return line;
}

// Joins the usage line, the summary as a sentence, the details if there are any, and the note on
// settings if it applies. Details must end with their own line break, since none is added here.
std::string CommandHelp(const CommandSpec& command) {
  std::string summary = command.summary;
  // Lower and upper case letters are 32 apart in ASCII: 'l' is 108 and 'L' is 76, so "list the
  // ports" becomes "List the ports". The range test leaves other first characters alone and does
  // not depend on the locale.
  if (!summary.empty() && summary[0] >= 'a' && summary[0] <= 'z') summary[0] = static_cast<char>(summary[0] - 32);
  std::string text = UsageLine(command) + "\n\n" + summary + ".\n";
  if (command.details[0] != '\0') text += std::string("\n") + command.details;
  // The search is case-sensitive and finds the word anywhere in the operand text: "PORT SETTING
  // VALUE" gets the note, "PORT KEY" does not.
  if (std::string(command.operands).find("SETTING") != std::string::npos) text += std::string("\n") + kSettingNote;
  return text;
}

std::string OverviewHelp() {
  std::vector<std::vector<std::string>> rows;
  for (const auto& command : Commands()) {
    std::string operands = command.operands;
    const size_t kinds = operands.find(kKindOperand);
    if (kinds != std::string::npos) operands.replace(kinds, std::string::npos, "[--TYPE]");
    rows.push_back({"  " + std::string(command.name) + (operands.empty() ? "" : " " + operands), command.summary});
  }
  return "usage: qlx [--target HOST:PORT] [--json] COMMAND [OPERAND...]\n"
         "\n"
         "Configures the ports of the device-communication service: on this machine's property files,\n"
         "or through the service at a target.\n"
         "\n"
         "Commands:\n" +
         Table(rows) +
         "\n"
         "Options:\n"
         "  --target HOST:PORT, -t  work through the service at HOST and TCP port PORT; ':' for the\n"
         "                          service on this machine (its local pipe); 'local' for this\n"
         "                          machine's files. 'ui' takes several, shown side by side\n"
         "  --json                  print the data as JSON\n"
         "  --string, --number, --binary\n"
         "                          the TYPE of a custom value (string when left out)\n"
         "  --dry-run               (apply) print the difference, change nothing\n"
         "  --detailed-exitcode     (apply) exit status 8 when something changed\n"
         "  --prune                 (apply, diff) also remove what the document does not name\n"
         "  --force                 (set, apply, diff) store values the capability file does not allow\n"
         "  --port N, --no-browser, --targets FILE\n"
         "                          (ui) the console's port, no browser, the targets it lists\n"
         "  --help, -h              the help of a command\n"
         "\n"
         "Environment: QLX_TARGET is the target when --target is not given.\n"
         "\n"
         "Exit status: 0 done (diff: nothing to change), 1 other failure, 2 wrong command line or\n"
         "document, 3 not found, 4 service unreachable, 5 access denied, read-only or busy, 6 damaged\n"
         "file, 7 value not allowed, 8 diff or apply --dry-run found changes (apply\n"
         "--detailed-exitcode: changed something), 9 the service did not answer in time, 10 the\n"
         "service closed the connection in the middle of its reply, 11 the peer is not the service.\n"
         "'qlx help COMMAND' tells more about a command.\n";
}

}  // namespace qlx::tool
