// trelvan-list in-process, with the fake interfaces and address resolution:
// the choice of network and its refusals, the output formats, the history
// and the program run for each event. The real scan, watch mode and
// Wake-on-LAN are tests/lan/lister-test.sh.
#include "fakes.h"
#include "testsupport.h"

#include "lister/eventcommand.h"
#include "lister/formats.h"
#ifdef TRELVAN_MQTT
#include "lister/mqttsink.h"
#include "publish/homeassistant.h"
#endif
#include "lister/lister.h"
#include "lister/networkchoice.h"
#include "lister/watch.h"
#include "presence/clock.h"
#include "presence/store.h"
#include "results/commentstore.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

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
        QCOMPARE(choice.address, QHostAddress(address));
        QCOMPARE(choice.netmask, QHostAddress(netmask));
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
            for (const lister::NetworkChoice &choice : choices.networks)
                got << choice.cidr + QLatin1Char(' ') + choice.interfaceName;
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
        HostRecord secure{{0x02, 0x54, 0x4C, 0, 1, 1}, false, QStringLiteral("PC-DE-LEA")};
        secure.secureWebServer = true;
        secure.names.netbios = QStringLiteral("PC-DE-LEA");
        const HostMap hosts{
            {NetworkOrder("198.51.100.10"), nas},
            {NetworkOrder("198.51.100.9"), HostRecord{{0x02, 0x54, 0x4C, 0, 0, 9}, false}},
            {NetworkOrder("198.51.101.1"), secure},
            {NetworkOrder("198.51.101.2"),
             HostRecord{{0x02, 0x54, 0x4C, 0, 1, 2}, false, QStringLiteral("-2+3")}}};
        const auto listed = MakeHostRows(hosts, stored, makers, {"198.51.100.0/23", "eth0"});

        QCOMPARE(lister::FormatCsv(listed),
                 QStringLiteral("comment,ip,mac,maker,web,name,url,network,interface\r\n"
                                ",198.51.100.9,02:54:4C:00:00:09,(adresse locale),false,,,"
                                "198.51.100.0/23,eth0\r\n"
                                "\"NAS \"\"principal\"\", salon\nétage\",198.51.100.10,"
                                "00:11:32:AA:BB:10,Synology Incorporated,true,nas-salon,"
                                "http://198.51.100.10/,198.51.100.0/23,eth0\r\n"
                                ",198.51.101.1,02:54:4C:00:01:01,(adresse locale),false,PC-DE-LEA,"
                                "https://198.51.101.1/,198.51.100.0/23,eth0\r\n"
                                "'") +
                     formula +
                     QStringLiteral(",198.51.101.2,02:54:4C:00:01:02,(adresse locale),false,'-2+3,"
                                    ",198.51.100.0/23,eth0\r\n"));

        const QJsonArray array =
            QJsonDocument::fromJson(lister::FormatJson(listed).toUtf8()).array();
        QCOMPARE(array.size(), 4);
        QCOMPARE(array[3].toObject()["comment"].toString(), formula); // JSON as it is
        QCOMPARE(array[3].toObject()["name"].toString(), QStringLiteral("-2+3"));
        const QJsonObject json = array[1].toObject();
        QCOMPARE(json.keys(), (QStringList{"comment", "interface", "ip", "mac", "maker", "name",
                                           "names", "network", "url", "web"}));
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
        QCOMPARE(lister::ChangeNote(change, place), note);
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
                QHostAddress("198.51.100.1"), QHostAddress("255.255.255.0"), "eth0", {}, now};
            scan.hosts[NetworkOrder("198.51.100.10")] = {{0x00, 0x11, 0x32, 0xAA, 0xBB, 0x20},
                                                         true};
            scan.hosts[NetworkOrder("198.51.100.9")] = {{0x02, 0x54, 0x4C, 0, 0, 9}, false};
            store.Record(scan);
            scan.hosts.erase(NetworkOrder("198.51.100.9"));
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
                           "interface\r\n"
                           ",198.51.100.10,00:11:32:AA:BB:20,Synology Incorporated,,%1,%2,true,"
                           "198.51.100.0/24,eth0\r\n"
                           ",198.51.100.9,02:54:4C:00:00:09,(adresse locale),,%1,%1,false,"
                           "198.51.100.0/24,eth0\r\n")
                .arg(first, IsoTimeText(now - 5000)));
        QCOMPARE(QDateTime::fromString(first, Qt::ISODate).toMSecsSinceEpoch(), now - 75000);
        std::fclose(out);
        presence::SetClock(nullptr);
    }

#ifdef TRELVAN_MQTT
    // A card on two networks of one agent (a router on two VLANs) is one
    // device: home with the address where it answers, else where seen last.
    void cardOnTwoNetworksIsOneDevice()
    {
        const auto seen = [](const char *ip, bool present, qint64 first, qint64 last) {
            publish::Device device;
            device.ip = QString::fromLatin1(ip);
            device.present = present;
            device.firstSeen = QDateTime::fromSecsSinceEpoch(first);
            device.lastSeen = QDateTime::fromSecsSinceEpoch(last);
            return device;
        };
        publish::Device merged = lister::MergedDevice(
            {seen("203.0.113.1", false, 10, 200), seen("198.51.100.1", true, 50, 100)});
        QVERIFY(merged.present && merged.ip == "198.51.100.1" &&
                merged.firstSeen.toSecsSinceEpoch() == 10);
        merged = lister::MergedDevice(
            {seen("198.51.100.1", false, 50, 100), seen("203.0.113.1", false, 10, 200)});
        QVERIFY(!merged.present && merged.ip == "203.0.113.1");
    }
#endif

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
#endif
};

QTEST_GUILESS_MAIN(TestLister)
#include "tst_lister.moc"
