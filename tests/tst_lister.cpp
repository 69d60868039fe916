// trelvan-list in-process, with the fake interfaces and address resolution:
// the choice of network and its refusals, the output formats, the history
// and the program run for each event. The real scan, watch mode and
// Wake-on-LAN are tests/lan/lister-test.sh.
#include "fakes.h"
#include "testsupport.h"

#include "lister/eventcommand.h"
#include "lister/formats.h"
#include "lister/identifying.h"
#ifdef TRELVAN_MQTT
#endif
#include "lister/lister.h"
#include "lister/networkchoice.h"
#include "lister/watch.h"
#include "presence/clock.h"
#include "presence/store.h"
#include "results/commentstore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#ifdef Q_OS_UNIX
#include <csignal>
#include <unistd.h>
#endif

using fakes::NetworkOrder;

namespace {

NetworkAddress Named(const char *ip, const char *netmask, const char *name)
{
    NetworkAddress address = fakes::Entry(ip, netmask);
    address.interfaceName = QString::fromLatin1(name);
    return address;
}

qint64 now = 0;
qint64 Now()
{
    return now;
}

// A presence history of nothing yet (a test's folders stay between runs).
void ForgetHistory()
{
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(presence::Store::DefaultFileName() + QLatin1String(suffix));
}

QString ReadBack(std::FILE *file)
{
    std::rewind(file);
    QByteArray bytes;
    char buffer[4096];
    std::size_t read;
    while ((read = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, qsizetype(read));
    return QString::fromUtf8(bytes);
}

// Keeps what a watch hands its sink, and fails once it has had devices
// failAfter times: the way a test ends a watch.
class FakeSink : public lister::PresenceSink
{
public:
    explicit FakeSink(int failAfterRounds) : failAfter(failAfterRounds) {}
    void SetDevices(const std::vector<presence::Device> &devices, const HostPlace &place,
                    const CommentMap &, const MakerIndex &) override
    {
        ++rounds;
        places << place.network + QLatin1Char(' ') + place.interfaceName;
        present.push_back(0);
        for (const presence::Device &device : devices)
            present.back() += device.present ? 1 : 0;
    }
    void PublishEvent(const QJsonObject &event) override
    {
        events << event.value(QStringLiteral("event")).toString();
    }
    QString Failure() const override
    {
        return rounds >= failAfter ? QStringLiteral("le courtier ne répond plus.") : QString();
    }

    int failAfter;
    int rounds = 0;
    QStringList places;
    std::vector<int> present;
    QStringList events;
};

} // namespace

class TestLister : public QObject
{
    Q_OBJECT

private:
    TemporarySettings settings;
    fakes::SafeNetwork network;

private slots:
    void init()
    {
        ForgetHistory();
        network.reset();
        network.setInterfaces({Named("198.51.100.1", "255.255.255.0", "eth0"),
                               Named("203.0.113.7", "255.255.0.0", "eth1"),
                               Named("10.20.0.1", "255.0.0.0", "eth2")});
    }

    void networkForms_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("netmask");
        QTest::newRow("none: the picker's first") << ""
                                                  << "198.51.100.1"
                                                  << "255.255.255.0";
        QTest::newRow("interface") << "eth1"
                                   << "203.0.113.7"
                                   << "255.255.0.0";
        QTest::newRow("address/prefix") << "198.51.100.1/24"
                                        << "198.51.100.1"
                                        << "255.255.255.0";
        QTest::newRow("network/prefix") << "203.0.0.0/16"
                                        << "203.0.113.7"
                                        << "255.255.0.0";
        QTest::newRow("picker text") << " 198.51.100.1  /  255.255.255.0"
                                     << "198.51.100.1"
                                     << "255.255.255.0";
    }

    void networkForms()
    {
        QFETCH(QString, argument);
        QFETCH(QString, address);
        QFETCH(QString, netmask);
        const lister::NetworkChoice choice = lister::ChooseNetwork(argument);
        QCOMPARE(choice.status, lister::Success);
        QCOMPARE(choice.network.ip, QHostAddress(address));
        QCOMPARE(choice.network.netmask, QHostAddress(netmask));
    }

    // The one reading of a network's text: the address and the mask, or nothing.
    void networkText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("read"); // "ADDRESS MASK", or empty for a refusal
        QTest::newRow("prefix") << "198.51.100.1/24"
                                << "198.51.100.1 255.255.255.0";
        QTest::newRow("picker text") << "198.51.100.1 / 255.255.255.0"
                                     << "198.51.100.1 255.255.255.0";
        QTest::newRow("prefix 0") << "198.51.100.1/0"
                                  << "198.51.100.1 0.0.0.0";
        QTest::newRow("prefix 32") << "198.51.100.1/32"
                                   << "198.51.100.1 255.255.255.255";
        QTest::newRow("prefix 33") << "198.51.100.1/33"
                                   << "";
        QTest::newRow("holed mask") << "198.51.100.1/255.0.255.0"
                                    << "";
        QTest::newRow("octet 256") << "198.51.100.256/24"
                                   << "";
        QTest::newRow("three octets") << "198.51.100/24"
                                      << "";
        QTest::newRow("interface") << "eth0"
                                   << "";
        QTest::newRow("no mask") << "198.51.100.1/"
                                 << "";
    }

    void networkText()
    {
        QFETCH(QString, text);
        QFETCH(QString, read);
        const std::optional<AddressAndMask> parsed = ParseNetworkText(text);
        QCOMPARE(parsed ? QStringLiteral("%1 %2").arg(QHostAddress(parsed->address).toString(),
                                                      QHostAddress(parsed->netmask).toString())
                        : QString(),
                 read);
    }

    void networkValueTexts()
    {
        const Ipv4Network lan{QHostAddress(QStringLiteral("203.0.113.7")),
                              QHostAddress(QStringLiteral("255.255.0.0")), QStringLiteral("eth1"),
                              0};
        QCOMPARE(lan.PrefixLength(), 16);
        QCOMPARE(lan.Cidr(), QStringLiteral("203.0.0.0/16"));
        QCOMPARE(lan.AddressWithPrefix(), QStringLiteral("203.0.113.7/16"));
        QCOMPARE(lan.EntryText(), QStringLiteral("203.0.113.7 / 255.255.0.0"));
        QCOMPARE(lister::PlaceOf(lan).network, QStringLiteral("203.0.0.0/16"));
        QCOMPARE(lister::PlaceOf(lan).interfaceName, QStringLiteral("eth1"));
    }

    void refusalsSayWhyAndSendNothing_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        const QString possible = QStringLiteral(
            "réseaux possibles\u00a0: 198.51.100.1/24 (eth0), 203.0.113.7/16 (eth1), "
            "10.20.0.1/8 (eth2).");
        QTest::newRow("unknown interface") << QStringList{"eth9"} << possible;
        QTest::newRow("not ours") << QStringList{"198.51.100.1/25"} << possible;
        QTest::newRow("too wide") << QStringList{"10.20.0.1/8"}
                                  << "le réseau 10.20.0.1/8 compte 16777216 adresses, plus "
                                     "que les 65536 que Trelvan parcourt.";
        const QString unreadable = QStringLiteral("réseau illisible");
        QTest::newRow("prefix 33") << QStringList{"198.51.100.1/33"} << unreadable;
        QTest::newRow("holey mask") << QStringList{"198.51.100.1 / 255.0.255.0"} << unreadable;
        QTest::newRow("bare address") << QStringList{"198.51.100.1"} << unreadable;
        QTest::newRow("two, one not ours") << QStringList{"eth0", "eth9"} << possible;
        QTest::newRow("mqtt without watch")
            << QStringList{"--mqtt", "mqtt://192.0.2.1"} << "--mqtt va avec --suivre";
        QTest::newRow("agent without mqtt")
            << QStringList{"--suivre", "--agent", "salon"} << "--agent va avec --mqtt";
#ifdef TRELVAN_MQTT
        QTest::newRow("mqtt address")
            << QStringList{"--suivre", "--mqtt", "mqtt://agent:secret@192.0.2.1"}
            << "le mot de passe n'y a pas sa place";
        QTest::newRow("agent name")
            << QStringList{"--suivre", "--mqtt", "mqtt://192.0.2.1", "--agent", "%%"}
            << "sans lettre ni chiffre";
#else
        QTest::newRow("no mqtt here") << QStringList{"--suivre", "--mqtt", "mqtt://192.0.2.1"}
                                      << "MQTT n'est pas disponible sur ce système";
#endif
        QTest::newRow("format") << QStringList{"--format", "xml"} << "format inconnu";
        QTest::newRow("option") << QStringList{"--vite"} << "option inconnue «\u00a0--vite\u00a0»";
        QTest::newRow("command alone") << QStringList{"--commande", "true"} << "va avec --suivre";
        QTest::newRow("two actions")
            << QStringList{"--suivre", "--historique"} << "une seule action";
        QTest::newRow("watch as csv") << QStringList{"--suivre", "--format", "csv"} << "pas de csv";
        QTest::newRow("no device") << QStringList{"--reveiller"} << "il manque l'appareil";
        QTest::newRow("unreadable device")
            << QStringList{"--reveiller", "00:11:32"} << "appareil illisible";
        QTest::newRow("unknown device") << QStringList{"--reveiller", "00:11:32:AA:BB:10"}
                                        << "appareil inconnu «\u00a000:11:32:AA:BB:10\u00a0»";
    }

    void refusalsSayWhyAndSendNothing()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        std::FILE *out = std::tmpfile();
        std::FILE *err = std::tmpfile();
        const int status = lister::Run(QStringList{"trelvan-list"} + arguments, out, err);
        const QString said = ReadBack(err);
        QCOMPARE(status, int(lister::UsageError));
        QVERIFY2(said.startsWith(QStringLiteral("trelvan-list\u00a0: ")) && said.contains(message),
                 qPrintable(said));
        QCOMPARE(said.count(QLatin1Char('\n')), 1);
        QCOMPARE(ReadBack(out), QString());
        QVERIFY(network.asked().empty());
        std::fclose(out);
        std::fclose(err);
    }

    // Several networks, and --tous: the machine's but the virtual ones, each
    // once, a network named always taken, one too wide left out and said.
    void severalNetworks()
    {
        QList<NetworkAddress> interfaces{Named("198.51.100.1", "255.255.255.0", "eth0"),
                                         Named("198.51.100.9", "255.255.255.0", "eth0"),
                                         Named("203.0.113.7", "255.255.0.0", "eth1"),
                                         Named("10.20.0.1", "255.0.0.0", "eth2"),
                                         Named("198.18.0.1", "255.255.255.0", "br0"),
                                         Named("192.0.2.1", "255.255.255.128", "docker0")};
        for (const char *name : {"br-5a1e", "virbr0", "vboxnet0", "vmnet8", "veth1c2d", "wg0",
                                 "tap0", "tun0", "lxcbr0", "ppp0"})
            interfaces.append(Named("192.0.2.200", "255.255.255.252", name));
        interfaces.back().virtualInterface = true; // a modem's link, as the system says
        network.setInterfaces(interfaces);
        QStringList notes;
        const auto chosen = [&notes](const QStringList &arguments, bool every) {
            const lister::NetworkChoices choices = lister::ChooseNetworks(arguments, every);
            QStringList got;
            for (const Ipv4Network &choice : choices.networks)
                got << choice.Cidr() + QLatin1Char(' ') + choice.interfaceName;
            notes = choices.notes;
            return got.join(QStringLiteral(", "));
        };
        QCOMPARE(chosen({"eth1", "198.51.100.1", "/", "255.255.255.0", "198.51.100.0/24"}, false),
                 QStringLiteral("203.0.0.0/16 eth1, 198.51.100.0/24 eth0"));
        QVERIFY(notes.isEmpty());
        QCOMPARE(chosen({"docker0"}, true),
                 QStringLiteral("192.0.2.0/25 docker0, 198.51.100.0/24 "
                                "eth0, 203.0.0.0/16 eth1, 198.18.0.0/24 br0"));
        QCOMPARE(notes, QStringList{"le réseau 10.20.0.1/8 compte 16777216 adresses, plus que les "
                                    "65536 que Trelvan parcourt\u00a0: laissé de côté."});
    }

    void noNetworkAtAllCannotScan()
    {
        network.setInterfaces({});
        std::FILE *err = std::tmpfile();
        QCOMPARE(lister::Run({"trelvan-list"}, stdout, err), int(lister::ScanFailed));
        QVERIFY(ReadBack(err).contains(QStringLiteral("aucun réseau")));
        std::fclose(err);
    }

    void formats()
    {
        // A comment a spreadsheet would run, with an escape sequence and a
        // right-to-left override a terminal would obey.
        const QString formula = QStringLiteral("=1+2\x1b[2J\u202Eab");
        CommentMap comments{{QStringLiteral("00:11:32:AA:BB:10"),
                             QStringLiteral("NAS \"principal\", salon\nétage")},
                            {QStringLiteral("02:54:4C:00:01:02"), formula}};
        SaveComments(comments);
        CommentMap stored;
        LoadComments(stored);
        MakerIndex makers;
        IndexVendors({{QStringLiteral("001132"), QStringLiteral("Synology Incorporated")}}, makers);
        HostRecord nas{{0x00, 0x11, 0x32, 0xAA, 0xBB, 0x10}, true, QStringLiteral("nas-salon")};
        nas.names = {QStringLiteral("nas.example"), QStringLiteral("nas-salon.local"), QString()};
        nas.identity.type = identify::DeviceType::Nas;
        nas.identity.model = QStringLiteral("DS920+");
        nas.identity.services = {QStringLiteral("_smb._tcp"), QStringLiteral("_http._tcp")};
        nas.identity.evidence = {{QStringLiteral("mdns"), QStringLiteral("_smb._tcp")}};
        HostRecord secure{{0x02, 0x54, 0x4C, 0, 1, 1}, false, QStringLiteral("PC-DE-LEA")};
        secure.secureWebServer = true;
        secure.names.netbios = QStringLiteral("PC-DE-LEA");
        secure.identity.type = identify::DeviceType::Computer;
        secure.identity.thisMachine = true;
        // What a device says of itself: a formula, markup, escape sequences.
        HostRecord printer{{0x02, 0x54, 0x4C, 0, 1, 2}, false, QStringLiteral("-2+3")};
        printer.identity.type = identify::DeviceType::Printer;
        printer.identity.model = QStringLiteral("=HYPERLINK(\"x\")\x1b[2J");
        printer.identity.friendlyName = QStringLiteral("<b>Salon</b>\u202E\x07");
        printer.identity.services = {QStringLiteral("_ipp._tcp")};
        printer.identity.evidence = {
            {QStringLiteral("mdns"), QStringLiteral("_ipp._tcp")},
            {QStringLiteral("upnp"), QStringLiteral("<i>urn:x</i>\x1b]0;t\x07")}};
        nas.ipv6 = QStringList{"fe80::211:32ff:feaa:bb10", "2001:db8::10"};
        const HostMap hosts{
            {NetworkOrder("198.51.100.10"), nas},
            {NetworkOrder("198.51.100.9"), HostRecord{{0x02, 0x54, 0x4C, 0, 0, 9}, false}},
            {NetworkOrder("198.51.101.1"), secure},
            {NetworkOrder("198.51.101.2"), printer}};
        const auto listed = MakeHostRows(hosts, stored, makers, {"198.51.100.0/23", "eth0"});

        QCOMPARE(lister::FormatCsv(listed),
                 QStringLiteral("comment,ip,mac,maker,web,name,url,network,interface,type,model\r\n"
                                ",198.51.100.9,02:54:4C:00:00:09,(adresse locale),false,,,"
                                "198.51.100.0/23,eth0,unknown,\r\n"
                                "\"NAS \"\"principal\"\", salon\nétage\",198.51.100.10,"
                                "00:11:32:AA:BB:10,Synology Incorporated,true,nas-salon,"
                                "http://198.51.100.10/,198.51.100.0/23,eth0,nas,DS920+\r\n"
                                ",198.51.101.1,02:54:4C:00:01:01,(adresse locale),false,PC-DE-LEA,"
                                "https://198.51.101.1/,198.51.100.0/23,eth0,computer,\r\n"
                                "'") +
                     formula +
                     QStringLiteral(",198.51.101.2,02:54:4C:00:01:02,(adresse locale),false,'-2+3,"
                                    ",198.51.100.0/23,eth0,printer,\"'=HYPERLINK(\"\"x\"\")"
                                    "\x1b[2J\"\r\n"));

        const QJsonArray array =
            QJsonDocument::fromJson(lister::FormatJson(listed).toUtf8()).array();
        QCOMPARE(array.size(), 4);
        QCOMPARE(array[3].toObject()["comment"].toString(), formula); // JSON as it is
        QCOMPARE(array[3].toObject()["name"].toString(), QStringLiteral("-2+3"));
        const QJsonObject json = array[1].toObject();
        QCOMPARE(json.keys(), (QStringList{"comment", "evidence", "friendly_name", "interface",
                                           "ip", "ipv6", "mac", "maker", "model", "name", "names",
                                           "network", "services", "type", "url", "web"}));
        QCOMPARE(json["ipv6"].toArray(), (QJsonArray{"fe80::211:32ff:feaa:bb10", "2001:db8::10"}));
        QCOMPARE(array[0].toObject()["ipv6"], QJsonValue(QJsonArray()));
        QCOMPARE(json["type"].toString() + ' ' + json["model"].toString(),
                 QStringLiteral("nas DS920+"));
        QCOMPARE(json["services"].toArray(), (QJsonArray{"_smb._tcp", "_http._tcp"}));
        QCOMPARE(json["evidence"].toArray(),
                 (QJsonArray{QJsonObject{{"source", "mdns"}, {"detail", "_smb._tcp"}}}));
        // The device's words as they are, for a JSON reader: escaped, not run.
        const QJsonObject printed = array[3].toObject();
        QCOMPARE(printed["type"].toString(), QStringLiteral("printer"));
        QCOMPARE(printed["model"].toString(), printer.identity.model);
        QCOMPARE(printed["friendly_name"].toString(), printer.identity.friendlyName);
        QCOMPARE(printed["evidence"].toArray()[1].toObject()["detail"].toString(),
                 printer.identity.evidence[1].detail);
        QVERIFY(!lister::FormatJson(listed).contains(QLatin1Char('\x1b')));
        QCOMPARE(array[0].toObject()["type"].toString(), QStringLiteral("unknown"));
        QCOMPARE(array[0].toObject()["services"].toArray(), QJsonArray());
        QCOMPARE(json["network"].toString(), QStringLiteral("198.51.100.0/23"));
        QCOMPARE(json["comment"].toString(), comments.begin()->second);
        QCOMPARE(json["web"], QJsonValue(true));
        QCOMPARE(json["url"].toString(), QStringLiteral("http://198.51.100.10/"));
        QCOMPARE(json["name"].toString(), QStringLiteral("nas-salon"));
        QCOMPARE(
            json["names"].toObject(),
            (QJsonObject{{"dns", "nas.example"}, {"mdns", "nas-salon.local"}, {"netbios", ""}}));
        const QJsonObject https = array[2].toObject();
        QCOMPARE(https["web"], QJsonValue(false));
        QCOMPARE(https["url"].toString(), QStringLiteral("https://198.51.101.1/"));
        QCOMPARE(array[0].toObject()["url"].toString(), QString());

        // One line per host, every column aligned, the line break flattened.
        const QString text = lister::FormatText(listed, false);
        const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines[2].indexOf(QStringLiteral("198.51.100.10")),
                 lines[0].indexOf(QStringLiteral("Adresse IP")));
        QVERIFY(lines[2].contains(QStringLiteral("salon étage")));
        QCOMPARE(lines[3].mid(lines[0].indexOf(QStringLiteral("Site web ?"))).section(' ', 0, 0),
                 QStringLiteral("https"));
        // The type after the maker: the row's own, "cet ordinateur" for this
        // machine, nothing while unknown; the model is the JSON's and CSV's.
        const auto type = [&lines](int line) {
            return lines[line].mid(lines[0].indexOf(QStringLiteral("Type"))).section("  ", 0, 0);
        };
        QCOMPARE(lines[0].indexOf(QStringLiteral("Type")),
                 lines[0].indexOf(QStringLiteral("Fabricant")) + 23);
        QCOMPARE(type(1), QString());
        QCOMPARE(type(2), QStringLiteral("Stockage réseau"));
        QCOMPARE(type(3), QStringLiteral("cet ordinateur"));
        QCOMPARE(type(4), QStringLiteral("Imprimante"));
        QVERIFY(!text.contains(QStringLiteral("HYPERLINK")));
        // Controls show escaped; the terminal gets none of them.
        QVERIFY(lines[4].startsWith(QStringLiteral("=1+2\\x1B[2J\\u202Eab  ")));
        QVERIFY(!text.contains(QLatin1Char('\x1b')) && !text.contains(QChar(0x202E)));

        // Several networks: each under its name, its own table.
        QCOMPARE(lister::FormatTextByNetwork(listed, false), lister::FormatText(listed, false));
        std::vector<HostRow> two = listed;
        for (const HostRow &row : MakeHostRows(hosts, stored, makers, {"203.0.113.0/24", "eth1"}))
            two.push_back(row);
        const QString grouped = lister::FormatTextByNetwork(two, false);
        QVERIFY2(
            grouped.startsWith(QStringLiteral("Réseau 198.51.100.0/23 (eth0)\nCommentaire")) &&
                grouped.contains(QStringLiteral("\n\nRéseau 203.0.113.0/24 (eth1)\nComment")) &&
                grouped.count(QStringLiteral("198.51.100.10")) == 2,
            qPrintable(grouped));
    }

    // What a watch says of the changes the presence bounds make: a line
    // each, and a note on standard error for a flood and a conflict.
    void boundsEvents_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("note");
        const int flood = int(presence::ChangeKind::Flood);
        QTest::newRow("flood")
            << flood
            << R"({"count":234,"event":"flood","interface":"eth0","network":"198.51.100.0/24",)"
               R"("time":"2026-12-07T22:14:00Z"})"
            << "234 appareils inconnus ignorés sur 198.51.100.0/24";
        QTest::newRow("conflict") << int(presence::ChangeKind::Conflict)
                                  << R"("event":"conflict")"
                                     R"(,"interface":"eth0","ip":"198.51.100.10",)"
                                     R"("mac":"00:11:32:AA:BB:20")"
                                  << "Conflit d'adresse\u00a0: 198.51.100.10 revendiquée par "
                                     "00:11:32:AA:BB:20 et 02:00:00:00:00:0E";
        QTest::newRow("gateway-changed")
            << int(presence::ChangeKind::GatewayChanged) << R"("previous_mac":"02:00:00:00:00:0E")"
            << "";
        QTest::newRow("forgotten")
            << int(presence::ChangeKind::Forgotten) << R"("event":"forgotten")"
            << "";
    }

    void boundsEvents()
    {
        QFETCH(int, kind);
        QFETCH(QString, line);
        QFETCH(QString, note);
        presence::Change change;
        change.kind = presence::ChangeKind(kind);
        change.time = QDateTime(QDate(2026, 12, 7), QTime(22, 14), Qt::UTC).toMSecsSinceEpoch();
        change.key = NetworkOrder("198.51.100.10");
        change.record.mac = {0x00, 0x11, 0x32, 0xAA, 0xBB, 0x20};
        change.previousMac = {2, 0, 0, 0, 0, 0xE};
        if (change.kind == presence::ChangeKind::Flood) {
            change.key = 0;
            change.record.mac.clear();
            change.previousMac.clear();
            change.count = 234;
        }
        const HostPlace place{QStringLiteral("198.51.100.0/24"), QStringLiteral("eth0")};
        const QString json =
            QString::fromUtf8(QJsonDocument(lister::EventJson(change, {}, MakerIndex(), place))
                                  .toJson(QJsonDocument::Compact));
        QVERIFY2(json.contains(line), qPrintable(json));
        QCOMPARE(lister::ChangeNote(change, place.network), note);
    }

    void history()
    {
        settings.useProgramIdentity();
        ForgetHistory();
        presence::SetClock(&Now);
        now = QDateTime(QDate(2026, 12, 7), QTime(22, 14), Qt::UTC).toMSecsSinceEpoch();
        {
            presence::Store store;
            presence::ScanResult scan{
                {QHostAddress("198.51.100.1"), QHostAddress("255.255.255.0"), "eth0"}, {}, now};
            scan.hosts[NetworkOrder("198.51.100.10")] = {{0x00, 0x11, 0x32, 0xAA, 0xBB, 0x20},
                                                         true};
            scan.hosts[NetworkOrder("198.51.100.10")].ipv6 = QStringList{"fe80::1", "2001:db8::1"};
            scan.hosts[NetworkOrder("198.51.100.9")] = {{0x02, 0x54, 0x4C, 0, 0, 9}, false};
            store.Record(scan);
            scan.hosts.erase(NetworkOrder("198.51.100.9"));
            scan.hosts[NetworkOrder("198.51.100.10")].ipv6.clear(); // the last ones stay
            for (int i = 1; i <= 7; ++i) {
                scan.time = now + i * 10000;
                store.Record(scan);
            }
        }
        now += 75000;
        std::FILE *out = std::tmpfile();
        QCOMPARE(
            lister::Run({"trelvan-list", "--historique", "--format", "csv", "eth0"}, out, stderr),
            int(lister::Success));
        const QString first = IsoTimeText(now - 75000);
        QCOMPARE(
            ReadBack(out),
            QStringLiteral("comment,ip,mac,maker,name,first_seen,last_seen,present,network,"
                           "interface,type,model,macs,ipv6\r\n"
                           ",198.51.100.10,00:11:32:AA:BB:20,Synology Incorporated,,%1,%2,true,"
                           "198.51.100.0/24,eth0,unknown,,00:11:32:AA:BB:20,fe80::1 2001:db8::1\r\n"
                           ",198.51.100.9,02:54:4C:00:00:09,(adresse locale),,%1,%1,false,"
                           "198.51.100.0/24,eth0,unknown,,02:54:4C:00:00:09,\r\n")
                .arg(first, IsoTimeText(now - 5000)));
        QCOMPARE(QDateTime::fromString(first, Qt::ISODate).toMSecsSinceEpoch(), now - 75000);
        std::fclose(out);
        presence::SetClock(nullptr);
    }

#ifdef Q_OS_UNIX
    // A slow program is killed, a failing one said; neither stops the next.
    // (Its input and environment: tests/lan/lister-test.sh.)
    void eventCommand()
    {
        QTemporaryDir dir;
        const auto script = [&dir](const char *name, const QByteArray &body) {
            QFile file(dir.filePath(name));
            file.open(QIODevice::WriteOnly);
            file.write("#!/bin/sh\n" + body + "\n");
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            return file.fileName();
        };
        std::FILE *err = std::tmpfile();
        {
            lister::EventCommand slow(script("slow", "exec sleep 10"), err, 300);
            slow.Post({"left", "00:11:32:AA:BB:10", "198.51.100.10", "{}\n"});
            lister::EventCommand failing(script("failing", "exit 3"), err);
            failing.Post({"left", "00:11:32:AA:BB:10", "198.51.100.10", "{}\n"});
            failing.Post({"appeared", "00:11:32:AA:BB:10", "198.51.100.10", "{}\n"});
            QTRY_COMPARE(ReadBack(err).count('\n'), 3);
        }
        const QString said = ReadBack(err);
        QVERIFY2(said.contains("a dépassé 0\u00a0s\u00a0: arrêtée") &&
                     said.count("a échoué (code 3)") == 2,
                 qPrintable(said));
        std::fclose(err);
    }

    // The program holds nothing of ours (a descriptor left inheritable here
    // among them), and what it starts is gone at the limit, whether the
    // program ended before or is killed then.
    void eventCommandKeepsNothing_data()
    {
        QTest::addColumn<QByteArray>("then");
        QTest::addColumn<QString>("said");
        QTest::newRow("ends, leaving a child") << QByteArray("exit 0") << QString();
        QTest::newRow("overruns, with a child")
            << QByteArray("sleep 1000") << QStringLiteral("a dépassé 2\u00a0s\u00a0: arrêtée");
    }
    void eventCommandKeepsNothing()
    {
        QFETCH(QByteArray, then);
        QFETCH(QString, said);
        QTemporaryDir dir;
        const QByteArray child = QFile::encodeName(dir.filePath("child"));
        QFile file(dir.filePath("program"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // ls's own listing and the standard three: four.
        file.write("#!/bin/sh\n[ \"$(ls /proc/self/fd | wc -l)\" -le 4 ] || exit 9\n"
                   "sleep 1000 &\necho $! >'" +
                   child + "'\n" + then + "\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        int inheritable[2];
        QVERIFY(::pipe(inheritable) == 0);
        std::FILE *err = std::tmpfile();
        lister::EventCommand command(file.fileName(), err, 2000);
        command.Post({"left", "00:11:32:AA:BB:10", "198.51.100.10", "{}\n"});
        QFile pid(QString::fromLocal8Bit(child));
        QTRY_VERIFY(pid.size() > 0);
        QVERIFY(pid.open(QIODevice::ReadOnly));
        const QString stat = QStringLiteral("/proc/%1/stat").arg(pid.peek(32).trimmed().toInt());
        const auto alive = [&stat] {
            QFile process(stat);
            return process.open(QIODevice::ReadOnly) &&
                   !process.readAll().contains(QByteArrayLiteral(") Z "));
        };
        const pid_t left = pid.readAll().trimmed().toInt();
        const auto cleanup = qScopeGuard([&alive, left] {
            if (alive()) // this test's own child, when the test failed
                ::kill(left, SIGKILL);
        });
        QVERIFY(alive());
        QTRY_VERIFY(!alive());
        ::close(inheritable[0]);
        ::close(inheritable[1]);
        const QString written = ReadBack(err);
        QVERIFY2(said.isEmpty() ? written.isEmpty() : written.contains(said), qPrintable(written));
        std::fclose(err);
    }
#endif

    // --suivre's lines: one per change, as a person reads it; what standard
    // error says besides. The card is at .7; it, or the address, was .9's.
    void eventLines_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("mac");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("note");
        using K = presence::ChangeKind;
        const QString at = "198.51.100.7     DC:A6:32:01:02:07  Raspberry Pi Trading Ltd  raspi-4";
        const QString pi = "DCA632010207";
        const auto row = [](const char *name, K kind, const QString &mac, const QString &label,
                            const QString &line, const QString &note = {}) {
            QTest::newRow(name) << int(kind) << QByteArray::fromHex(mac.toLatin1()) << label
                                << "14:02:11  " + line << note;
        };
        row("new", K::New, pi, "raspi-4", "nouveau    " + at);
        row("arrived, with its comment", K::Arrived, "001132AABB10", "",
            "arrivé     198.51.100.7     00:11:32:AA:BB:10  Synology Incorporated  «\u00a0NAS "
            "\"principal\" étage\u00a0»");
        row("address", K::AddressChanged, pi, "raspi-4",
            "changement d'adresse  " + at + "  (avant\u00a0: 198.51.100.9)");
        row("card", K::MacChanged, pi, "raspi-4",
            "changement de carte  " + at + "  (avant\u00a0: 02:54:4C:00:00:09)");
        row("conflict", K::Conflict, pi, "raspi-4", "conflit    " + at + "  (et 02:54:4C:00:00:09)",
            "Conflit d'adresse\u00a0: 198.51.100.7 revendiquée par DC:A6:32:01:02:07 et "
            "02:54:4C:00:00:09");
        row("a private card linked to its device", K::CardLinked, "DAA632010207", "tablette",
            "reliée     198.51.100.7     DA:A6:32:01:02:07  (adresse locale)  tablette  (adresse "
            "privée, même appareil que 02:54:4C:00:00:09\u00a0: même nom mDNS «\u00a0tablette."
            "local\u00a0»)");
        row("a card the user split from its device", K::CardUnlinked, pi, "raspi-4",
            "séparée    " + at +
                "  (séparée par l'utilisateur de l'appareil de 02:54:4C:00:00:09)");
        row("flood", K::Flood, "", "", "inconnus ignorés  37 sur 198.51.100.0/24",
            "37 appareils inconnus ignorés sur 198.51.100.0/24");
        // A name that would clear the screen and turn the line around.
        row("hostile name", K::New, "02544C000009", "\x1b[2Jx\u202Eab\nc",
            "nouveau    198.51.100.7     02:54:4C:00:00:09  (adresse locale)  \\x1B[2Jx\\u202Eab "
            "c");
    }

    void eventLines()
    {
        QFETCH(int, kind);
        QFETCH(QByteArray, mac);
        QFETCH(QString, name);
        QFETCH(QString, line);
        QFETCH(QString, note);
        MakerIndex makers;
        IndexVendors({{QStringLiteral("001132"), QStringLiteral("Synology Incorporated")},
                      {QStringLiteral("DCA632"), QStringLiteral("Raspberry Pi Trading Ltd")}},
                     makers);
        const CommentMap comments{
            {QStringLiteral("00:11:32:AA:BB:10"), QStringLiteral("NAS \"principal\"\nétage")}};
        presence::Change change;
        change.kind = presence::ChangeKind(kind);
        change.time = QDateTime(QDate(2026, 12, 8), QTime(14, 2, 11)).toMSecsSinceEpoch();
        change.key = NetworkOrder("198.51.100.7");
        change.record = HostRecord{presence::Mac(mac.begin(), mac.end()), false, name};
        change.previousMac = {0x02, 0x54, 0x4C, 0, 0, 9};
        change.previousKey = NetworkOrder("198.51.100.9");
        change.count = 37;
        change.signalKind = QStringLiteral("mdns");
        change.signal = QStringLiteral("tablette.local");
        const HostPlace place{QStringLiteral("198.51.100.0/24"), QStringLiteral("eth0")};
        QCOMPARE(lister::EventText(change, comments, makers, place), line + QLatin1Char('\n'));
        QCOMPARE(lister::ChangeNote(change, place.network), note);
        const QJsonObject json = lister::EventJson(change, comments, makers, place);
        QCOMPARE(json["name"].toString(), name); // JSON as it is
        QCOMPARE(json.contains("count"), change.kind == presence::ChangeKind::Flood);
        const bool linked = change.kind == presence::ChangeKind::CardLinked;
        QCOMPARE(json["signal"].toObject()["name"].toString(), linked ? change.signal : QString());
        if (linked)
            QCOMPARE(json["previous_mac"].toString(), QStringLiteral("02:54:4C:00:00:09"));
    }

    // --reveiller by the comment or a name the user knows the device by: the
    // one said exactly first, else the one that holds it; several listed, and
    // nothing sent. The devices were seen on networks this machine is not on
    // now, so that a device found is refused with its network's name.
    void wakeByName_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("said");
        QTest::addColumn<QStringList>("listed");
        QTest::newRow("comment, case aside") << "nas SALON"
                                             << "vu sur 192.0.2.0/26" << QStringList();
        QTest::newRow("NetBIOS name") << "pc-de-lea"
                                      << "vu sur 192.0.2.64/26" << QStringList();
        QTest::newRow("said exactly, though others hold it")
            << "salon"
            << "vu sur 192.0.2.64/26" << QStringList();
        QTest::newRow("held by one") << "imprim"
                                     << "vu sur 192.0.2.128/26" << QStringList();
        QTest::newRow("held by two")
            << "-SALON"
            << "«\u00a0-SALON\u00a0» désigne 2 appareils"
            << QStringList{"00:11:32:AA:BB:10  192.0.2.10", "02:54:4C:00:00:11  192.0.2.139"};
    }

    void wakeByName()
    {
        QFETCH(QString, device);
        QFETCH(QString, said);
        QFETCH(QStringList, listed);
        settings.useProgramIdentity();
        ForgetHistory();
        SaveComments({{QStringLiteral("00:11:32:AA:BB:10"), QStringLiteral("NAS salon")},
                      {QStringLiteral("02:54:4C:00:00:09"), QStringLiteral("Salon")}});
        {
            presence::Store store;
            const auto seen = [&store](const char *own, const char *host, HostRecord record) {
                presence::ScanResult scan{
                    {QHostAddress(own), QHostAddress("255.255.255.192"), "eth0"}, {}, 0};
                scan.hosts[NetworkOrder(host)] = std::move(record);
                store.Record(scan);
            };
            HostRecord nas{{0x00, 0x11, 0x32, 0xAA, 0xBB, 0x10}, false, "nas-salon"};
            nas.names.mdns = QStringLiteral("nas-salon.local");
            seen("192.0.2.1", "192.0.2.10", nas);
            HostRecord laptop{{0x02, 0x54, 0x4C, 0, 0, 9}, false};
            laptop.names.netbios = QStringLiteral("PC-DE-LEA");
            seen("192.0.2.65", "192.0.2.73", laptop);
            seen("192.0.2.129", "192.0.2.139",
                 HostRecord{{0x02, 0x54, 0x4C, 0, 0, 0x11}, false, "imprimante-salon"});
        }
        std::FILE *out = std::tmpfile();
        std::FILE *err = std::tmpfile();
        QCOMPARE(lister::Run({"trelvan-list", "--reveiller", device}, out, err),
                 int(lister::UsageError));
        const QString error = ReadBack(err);
        QVERIFY2(error.startsWith(QStringLiteral("trelvan-list\u00a0: ")) && error.contains(said),
                 qPrintable(error));
        // The candidates under a heading, one line each; nothing else.
        QCOMPARE(error.count(QLatin1Char('\n')), listed.isEmpty() ? 1 : 2 + listed.size());
        for (const QString &candidate : listed)
            QVERIFY2(error.contains(QLatin1Char('\n') + candidate), qPrintable(error));
        QCOMPARE(ReadBack(out), QString());
        QVERIFY(network.asked().empty());
        std::fclose(out);
        std::fclose(err);
    }

    // The watch in-process, on the fake resolver and loopback only: the first
    // round tells who is there, the next ones only what changed, a period
    // apart; the sink's failure ends it, even when rounds outlast the period.
    // What the devices say: a one-shot list keeps it, a watch tells it once.
    void devicesSayWhatTheyAre()
    {
        Identification::SetAskerMaker(&fakes::MakeCastAsker);
        const auto quiet =
            qScopeGuard([] { Identification::SetAskerMaker(&fakes::MakeQuietAsker); });
        const presence::Mac card{0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
        network.addHost("127.0.0.9", card);
        lister::NetworkChoices named;
        named.networks.push_back(Ipv4Network{QHostAddress(QStringLiteral("127.0.0.1")),
                                             QHostAddress(QStringLiteral("255.255.255.0")),
                                             QStringLiteral("lo"), 0});
        std::vector<ScannedNetwork> found{
            {named.networks[0], {{NetworkOrder("127.0.0.9"), {card, false}}}}};
        const CardIdentities learnt = lister::IdentifyScanned(found, MakerIndex(), {});
        QCOMPARE(learnt.at(card).model, QStringLiteral("Chromecast <b>1</b>"));
        QCOMPARE(found[0].hosts.begin()->second.identity.type, identify::DeviceType::MediaPlayer);

        for (const bool json : {true, false}) {
            FakeSink sink(2);
            std::FILE *out = std::tmpfile();
            lister::RunWatch(named, false, json, MakerIndex(), out, stderr, nullptr, QString(),
                             &sink, nullptr, 300);
            const QStringList lines = ReadBack(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            std::fclose(out);
            if (!json) { // told by the first watch, which kept it
                QCOMPARE(lines.filter(QStringLiteral("identifié")), QStringList());
                continue;
            }
            QCOMPARE(lines.size(), 2);
            const QJsonObject event = QJsonDocument::fromJson(lines.back().toUtf8()).object();
            QCOMPARE(event.value(QStringLiteral("event")).toString(), QStringLiteral("identified"));
            QCOMPARE(event.value(QStringLiteral("ip")).toString(), QStringLiteral("127.0.0.9"));
            QCOMPARE(event.value(QStringLiteral("network")).toString(),
                     QStringLiteral("127.0.0.0/24"));
            QCOMPARE(event.value(QStringLiteral("type")).toString(),
                     QStringLiteral("media-player"));
            QCOMPARE(event.value(QStringLiteral("model")).toString(),
                     QStringLiteral("Chromecast <b>1</b>"));
        }
        HostRecord record{card, false};
        record.identity.type = identify::DeviceType::Printer;
        record.identity.model = QStringLiteral("Office\x1b[2J\u202Ejet");
        QCOMPARE(lister::IdentifiedText(
                     NetworkOrder("127.0.0.9"), record,
                     QDateTime(QDate(2026, 12, 8), QTime(14, 2, 11)).toMSecsSinceEpoch(), {},
                     MakerIndex(), {}),
                 QStringLiteral("14:02:11  identifié  127.0.0.9        02:1A:2B:3C:4D:5E  "
                                "Imprimante — Office\\x1B[2J\\u202Ejet\n"));
    }

    void watchRunsRoundsAPeriodApart_data()
    {
        QTest::addColumn<int>("periodMs");
        QTest::newRow("rounds shorter than the period") << 400;
        QTest::newRow("rounds longer than the period") << 1;
    }

    void watchRunsRoundsAPeriodApart()
    {
        QFETCH(int, periodMs);
        network.addHost("127.0.0.9", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
        lister::NetworkChoices named;
        named.networks.push_back(Ipv4Network{QHostAddress(QStringLiteral("127.0.0.1")),
                                             QHostAddress(QStringLiteral("255.255.255.0")),
                                             QStringLiteral("lo"), 0});
        FakeSink sink(3);
        std::FILE *out = std::tmpfile();
        std::FILE *err = std::tmpfile();
        bool abandoned = false;
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(lister::RunWatch(named, false, true, MakerIndex(), out, err, nullptr, QString(),
                                  &sink, &abandoned, periodMs),
                 int(lister::ScanFailed));
        QVERIFY2(timer.elapsed() >= 2 * periodMs, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(!abandoned);
        QCOMPARE(sink.rounds, 3);
        QCOMPARE(sink.places, QStringList(3, QStringLiteral("127.0.0.0/24 lo")));
        QCOMPARE(sink.present, (std::vector<int>{1, 1, 1}));
        QCOMPARE(sink.events, QStringList{"appeared"});
        const QStringList lines = ReadBack(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        const QJsonObject event = QJsonDocument::fromJson(lines.front().toUtf8()).object();
        QCOMPARE(event.value(QStringLiteral("ip")).toString(), QStringLiteral("127.0.0.9"));
        QCOMPARE(event.value(QStringLiteral("network")).toString(), QStringLiteral("127.0.0.0/24"));
        QCOMPARE(event.value(QStringLiteral("new")).toBool(), false);
        QCOMPARE(ReadBack(err),
                 QStringLiteral("trelvan-list\u00a0: le courtier ne répond plus.\n"));
        // Three rounds of every address, each asked once a round.
        QCOMPARE(int(network.asked().size()), 3 * 255);
        std::fclose(out);
        std::fclose(err);
    }
};

QTEST_GUILESS_MAIN(TestLister)
#include "tst_lister.moc"
