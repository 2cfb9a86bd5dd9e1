<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ms" sourcelanguage="en">
<context>
    <name></name>
    <message id="appTitle">
        <source>Velk VPN</source>
        <translation>Velk VPN</translation>
    </message>
    <message id="navVpn">
        <source>VPN</source>
        <translation>VPN</translation>
    </message>
    <message id="navNodes">
        <source>Nodes</source>
        <translation>Pelayan</translation>
    </message>
    <message id="navTest">
        <source>Test</source>
        <translation>Ujian</translation>
    </message>
    <message id="navSettings">
        <source>Settings</source>
        <translation>Tetapan</translation>
    </message>
    <message id="statusConnected">
        <source>Connected</source>
        <translation>Disambungkan</translation>
    </message>
    <message id="statusConnecting">
        <source>Connecting…</source>
        <translation>Menyambung…</translation>
    </message>
    <message id="statusDisconnected">
        <source>Disconnected</source>
        <translation>Tidak disambungkan</translation>
    </message>
    <message id="statusBypassingBlock">
        <source>Bypassing censorship…</source>
        <translation>Memintas sekatan…</translation>
    </message>
    <message id="errConnectionFailed">
        <source>Couldn&apos;t connect. Please try again.</source>
        <translation>Tidak dapat menyambung. Sila cuba lagi.</translation>
    </message>
    <message id="errReinstallRequired">
        <source>Velk VPN&apos;s tunnel service isn&apos;t installed correctly. Please reinstall the app.</source>
        <translation>Perkhidmatan terowong Velk VPN tidak dipasang dengan betul. Sila pasang semula aplikasi.</translation>
    </message>
    <message id="btnConnect">
        <source>Connect</source>
        <translation>Sambung</translation>
    </message>
    <message id="btnDisconnect">
        <source>Disconnect</source>
        <translation>Putuskan</translation>
    </message>
    <message id="btnStop">
        <source>Stop</source>
        <translation>Henti</translation>
    </message>
    <message id="btnStart">
        <source>Start</source>
        <translation>Mula</translation>
    </message>
    <message id="btnRestart">
        <source>Restart</source>
        <translation>Mula semula</translation>
    </message>
    <message id="btnRunAgain">
        <source>Run Again</source>
        <translation>Jalankan semula</translation>
    </message>
    <message id="btnAdd">
        <source>Add</source>
        <translation>Tambah</translation>
    </message>
    <message id="homeCurrentNode">
        <source>Current Node</source>
        <translation>Pelayan semasa</translation>
    </message>
    <message id="homePing">
        <source>Ping</source>
        <translation>Ping</translation>
    </message>
    <message id="nodeAuto">
        <source>🌐 Auto (Best)</source>
        <translation>🌐 Auto (Terbaik)</translation>
    </message>
    <message id="nodeAutoTile">
        <source>Auto (Best)</source>
        <translation>Auto (Terbaik)</translation>
    </message>
    <message id="statUpload">
        <source>Upload</source>
        <translation>Muat naik</translation>
    </message>
    <message id="statDownload">
        <source>Download</source>
        <translation>Muat turun</translation>
    </message>
    <message id="statUsage">
        <source>Usage</source>
        <translation>Penggunaan</translation>
    </message>
    <message id="statTime">
        <source>Time</source>
        <translation>Masa</translation>
    </message>
    <message id="diagTitle">
        <source>Diagnostics</source>
        <translation>Diagnostik</translation>
    </message>
    <message id="diagRunning">
        <source>Running diagnostics…</source>
        <translation>Menjalankan diagnostik…</translation>
    </message>
    <message id="diagComplete">
        <source>Diagnostics Complete</source>
        <translation>Diagnostik selesai</translation>
    </message>
    <message id="diagConnectivity">
        <source>Connectivity</source>
        <translation>Kesambungan</translation>
    </message>
    <message id="diagLatency">
        <source>Latency</source>
        <translation>Kependaman</translation>
    </message>
    <message id="diagPacketLoss">
        <source>Failed probes</source>
        <translation>Semakan gagal</translation>
    </message>
    <message id="diagJitter">
        <source>Jitter</source>
        <translation>Jitter</translation>
    </message>
    <message id="diagScore">
        <source>Overall Score</source>
        <translation>Skor keseluruhan</translation>
    </message>
    <message id="diagNoNetworkHint">
        <source>Check your internet connection and try again.</source>
        <translation>Semak sambungan internet anda dan cuba lagi.</translation>
    </message>
    <message id="connGood">
        <source>Good</source>
        <translation>Baik</translation>
    </message>
    <message id="connFair">
        <source>Fair</source>
        <translation>Sederhana</translation>
    </message>
    <message id="connPoor">
        <source>Poor</source>
        <translation>Lemah</translation>
    </message>
    <message id="connNone">
        <source>No connection</source>
        <translation>Tiada sambungan</translation>
    </message>
    <message id="rateExcellent">
        <source>Excellent</source>
        <translation>Cemerlang</translation>
    </message>
    <message id="rateGood">
        <source>Good</source>
        <translation>Baik</translation>
    </message>
    <message id="rateFair">
        <source>Fair</source>
        <translation>Sederhana</translation>
    </message>
    <message id="ratePoor">
        <source>Poor</source>
        <translation>Lemah</translation>
    </message>
    <message id="screenSpeedTestTitle">
        <source>Speed Test</source>
        <translation>Ujian Kelajuan</translation>
    </message>
    <message id="speedTunnelNote">
        <source>Measured through the active VPN tunnel</source>
        <translation>Diukur melalui terowong VPN yang aktif</translation>
    </message>
    <message id="speedTestNodeLabel">
        <source>Test node</source>
        <translation>Pelayan ujian</translation>
    </message>
    <message id="speedReady">
        <source>Ready</source>
        <translation>Sedia</translation>
    </message>
    <message id="speedPinging">
        <source>Pinging…</source>
        <translation>Mengukur ping…</translation>
    </message>
    <message id="speedTesting">
        <source>Testing…</source>
        <translation>Menguji…</translation>
    </message>
    <message id="speedDone">
        <source>Done</source>
        <translation>Selesai</translation>
    </message>
    <message id="speedConnectFirst">
        <source>Connect first</source>
        <translation>Sambung dahulu</translation>
    </message>
    <message id="speedTestFailed">
        <source>Speed test failed — check your connection</source>
        <translation>Ujian kelajuan gagal — semak sambungan anda</translation>
    </message>
    <message id="speedTestNoData">
        <source>Nothing came back through the tunnel, so there was nothing to measure. Wait a few seconds and run it again.</source>
        <translation>Tiada apa-apa yang kembali melalui terowong, jadi tiada apa-apa untuk diukur. Tunggu beberapa saat dan jalankan semula.</translation>
    </message>
    <message id="pingTitle">
        <source>Ping Multi-Node</source>
        <translation>Ping Berbilang Pelayan</translation>
    </message>
    <message id="pingAddNode">
        <source>Add Node</source>
        <translation>Tambah pelayan</translation>
    </message>
    <message id="pingNodeName">
        <source>Name</source>
        <translation>Nama</translation>
    </message>
    <message id="pingNodeHost">
        <source>Host (e.g. example.com)</source>
        <translation>Hos (cth. example.com)</translation>
    </message>
    <message id="pingTimeout">
        <source>Timeout/Failure</source>
        <translation>Tamat masa/Gagal</translation>
    </message>
    <message id="settingsLanguage">
        <source>Language</source>
        <translation>Bahasa</translation>
    </message>
    <message id="settingsLanguageSystem">
        <source>System default</source>
        <translation>Lalai sistem</translation>
    </message>
    <message id="settingsConnectionSection">
        <source>Connection</source>
        <translation>Sambungan</translation>
    </message>
    <message id="settingsPrivacySection">
        <source>Privacy</source>
        <translation>Privasi</translation>
    </message>
    <message id="settingsAboutSection">
        <source>About</source>
        <translation>Perihal</translation>
    </message>
    <message id="settingsAutoConnectTitle">
        <source>Auto-connect on launch</source>
        <translation>Sambung secara automatik semasa dibuka</translation>
    </message>
    <message id="settingsAutoConnectSubtitle">
        <source>Connect every time you open the app, even if you left the VPN off</source>
        <translation>Sambung setiap kali anda membuka aplikasi, walaupun VPN dibiarkan dimatikan</translation>
    </message>
    <message id="settingsProtocol">
        <source>Protocol</source>
        <translation>Protokol</translation>
    </message>
    <message id="settingsProtocolNote">
        <source>Auto/TCP (VLESS+Reality) is the most reliable and stealthy. UDP (iOS) is faster on open networks and falls back to TCP when unavailable.</source>
        <translation>Auto/TCP (VLESS+Reality) ialah pilihan paling boleh dipercayai dan paling sukar dikesan. UDP (iOS) lebih pantas pada rangkaian terbuka dan beralih kepada TCP apabila tidak tersedia.</translation>
    </message>
    <message id="settingsAdBlock">
        <source>Ad Block</source>
        <translation>Sekat Iklan</translation>
    </message>
    <message id="settingsAdBlockSubtitle">
        <source>Block ads and trackers via DNS</source>
        <translation>Sekat iklan dan penjejak melalui DNS</translation>
    </message>
    <message id="settingsCustomDns">
        <source>Custom DNS</source>
        <translation>DNS Tersuai</translation>
    </message>
    <message id="settingsCustomDnsHint">
        <source>e.g. %1</source>
        <translation>cth. %1</translation>
    </message>
    <message id="settingsTrustedAppsHeader">
        <source>Trusted apps (split tunnel)</source>
        <translation>Aplikasi dipercayai (terowong berpisah)</translation>
    </message>
    <message id="settingsSplitTunnelIosNote">
        <source>On iOS, Apple does not allow excluding individual apps from the VPN. If a bank, government or car-sharing app stops working while the VPN is on, turn the VPN off briefly or use a clean (residential) IP.</source>
        <translation>Pada iOS, Apple tidak membenarkan aplikasi tertentu dikecualikan daripada VPN. Jika aplikasi bank, kerajaan atau perkongsian kereta berhenti berfungsi semasa VPN dihidupkan, matikan VPN seketika atau gunakan IP bersih (kediaman).</translation>
    </message>
    <message id="settingsWebsiteBypassTitle">
        <source>Websites outside the VPN</source>
        <translation>Laman web di luar VPN</translation>
    </message>
    <message id="settingsWebsiteBypassSubtitle">
        <source>These sites open directly, bypassing the VPN.</source>
        <translation>Laman ini dibuka terus tanpa melalui VPN.</translation>
    </message>
    <message id="settingsWebsiteHint">
        <source>e.g. %1</source>
        <translation>cth. %1</translation>
    </message>
    <message id="settingsAddWebsite">
        <source>Add website</source>
        <translation>Tambah laman web</translation>
    </message>
    <message id="settingsInvalidDomain">
        <source>Enter a valid website, e.g. %1</source>
        <translation>Masukkan laman web yang sah, cth. %1</translation>
    </message>
    <message id="settingsPresetsNote">
        <source>Popular Russian apps and sites (banks, airlines, government) bypass the VPN automatically.</source>
        <translation>Aplikasi dan laman web Rusia yang popular (bank, syarikat penerbangan, kerajaan) dibuka terus tanpa melalui VPN secara automatik.</translation>
    </message>
    <message id="settingsVersion">
        <source>Version</source>
        <translation>Versi</translation>
    </message>
    <message id="linkPrivacyPolicy">
        <source>Privacy Policy</source>
        <translation>Dasar Privasi</translation>
    </message>
    <message id="settingsFeedback">
        <source>Feedback</source>
        <translation>Maklum balas</translation>
    </message>
    <message id="telegramChannelTitle">
        <source>Our Telegram</source>
        <translation>Telegram kami</translation>
    </message>
    <message id="telegramChannelSubtitle">
        <source>News and tips on staying connected</source>
        <translation>Berita dan tip untuk kekal bersambung</translation>
    </message>
    <message id="telegramSupportTitle">
        <source>Telegram support</source>
        <translation>Sokongan Telegram</translation>
    </message>
    <message id="telegramSupportSubtitle">
        <source>Link your account and get help around the clock</source>
        <translation>Pautkan akaun anda dan dapatkan bantuan sepanjang masa</translation>
    </message>
</context>
</TS>
