<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="id" sourcelanguage="en">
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
        <translation>Server</translation>
    </message>
    <message id="navTest">
        <source>Test</source>
        <translation>Tes</translation>
    </message>
    <message id="navSettings">
        <source>Settings</source>
        <translation>Pengaturan</translation>
    </message>
    <message id="statusConnected">
        <source>Connected</source>
        <translation>Terhubung</translation>
    </message>
    <message id="statusConnecting">
        <source>Connecting…</source>
        <translation>Menghubungkan…</translation>
    </message>
    <message id="statusDisconnected">
        <source>Disconnected</source>
        <translation>Terputus</translation>
    </message>
    <message id="statusBypassingBlock">
        <source>Bypassing censorship…</source>
        <translation>Menembus blokir…</translation>
    </message>
    <message id="errConnectionFailed">
        <source>Couldn&apos;t connect. Please try again.</source>
        <translation>Tidak dapat terhubung. Silakan coba lagi.</translation>
    </message>
    <message id="errReinstallRequired">
        <source>Velk VPN&apos;s tunnel service isn&apos;t installed correctly. Please reinstall the app.</source>
        <translation>Layanan terowongan Velk VPN tidak terpasang dengan benar. Silakan instal ulang aplikasi.</translation>
    </message>
    <message id="btnConnect">
        <source>Connect</source>
        <translation>Hubungkan</translation>
    </message>
    <message id="btnDisconnect">
        <source>Disconnect</source>
        <translation>Putuskan</translation>
    </message>
    <message id="btnStop">
        <source>Stop</source>
        <translation>Hentikan</translation>
    </message>
    <message id="btnStart">
        <source>Start</source>
        <translation>Mulai</translation>
    </message>
    <message id="btnRestart">
        <source>Restart</source>
        <translation>Mulai ulang</translation>
    </message>
    <message id="btnRunAgain">
        <source>Run Again</source>
        <translation>Jalankan lagi</translation>
    </message>
    <message id="btnAdd">
        <source>Add</source>
        <translation>Tambah</translation>
    </message>
    <message id="homeCurrentNode">
        <source>Current Node</source>
        <translation>Server saat ini</translation>
    </message>
    <message id="homePing">
        <source>Ping</source>
        <translation>Ping</translation>
    </message>
    <message id="nodeAuto">
        <source>🌐 Auto (Best)</source>
        <translation>🌐 Otomatis (Terbaik)</translation>
    </message>
    <message id="nodeAutoTile">
        <source>Auto (Best)</source>
        <translation>Otomatis (Terbaik)</translation>
    </message>
    <message id="statUpload">
        <source>Upload</source>
        <translation>Unggah</translation>
    </message>
    <message id="statDownload">
        <source>Download</source>
        <translation>Unduh</translation>
    </message>
    <message id="statUsage">
        <source>Usage</source>
        <translation>Pemakaian</translation>
    </message>
    <message id="statTime">
        <source>Time</source>
        <translation>Waktu</translation>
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
        <translation>Konektivitas</translation>
    </message>
    <message id="diagLatency">
        <source>Latency</source>
        <translation>Latensi</translation>
    </message>
    <message id="diagPacketLoss">
        <source>Failed probes</source>
        <translation>Pemeriksaan gagal</translation>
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
        <translation>Periksa koneksi internet Anda, lalu coba lagi.</translation>
    </message>
    <message id="connGood">
        <source>Good</source>
        <translation>Baik</translation>
    </message>
    <message id="connFair">
        <source>Fair</source>
        <translation>Cukup</translation>
    </message>
    <message id="connPoor">
        <source>Poor</source>
        <translation>Buruk</translation>
    </message>
    <message id="connNone">
        <source>No connection</source>
        <translation>Tidak ada koneksi</translation>
    </message>
    <message id="rateExcellent">
        <source>Excellent</source>
        <translation>Sangat baik</translation>
    </message>
    <message id="rateGood">
        <source>Good</source>
        <translation>Baik</translation>
    </message>
    <message id="rateFair">
        <source>Fair</source>
        <translation>Cukup</translation>
    </message>
    <message id="ratePoor">
        <source>Poor</source>
        <translation>Buruk</translation>
    </message>
    <message id="screenSpeedTestTitle">
        <source>Speed Test</source>
        <translation>Tes Kecepatan</translation>
    </message>
    <message id="speedTunnelNote">
        <source>Measured through the active VPN tunnel</source>
        <translation>Diukur melalui terowongan VPN yang aktif</translation>
    </message>
    <message id="speedTestNodeLabel">
        <source>Test node</source>
        <translation>Server uji</translation>
    </message>
    <message id="speedReady">
        <source>Ready</source>
        <translation>Siap</translation>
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
        <translation>Hubungkan dulu</translation>
    </message>
    <message id="speedTestFailed">
        <source>Speed test failed — check your connection</source>
        <translation>Tes kecepatan gagal — periksa koneksi Anda</translation>
    </message>
    <message id="speedTestNoData">
        <source>Nothing came back through the tunnel, so there was nothing to measure. Wait a few seconds and run it again.</source>
        <translation>Tidak ada data yang kembali melalui terowongan, jadi tidak ada yang bisa diukur. Tunggu beberapa detik, lalu jalankan lagi.</translation>
    </message>
    <message id="pingTitle">
        <source>Ping Multi-Node</source>
        <translation>Ping Banyak Server</translation>
    </message>
    <message id="pingAddNode">
        <source>Add Node</source>
        <translation>Tambah server</translation>
    </message>
    <message id="pingNodeName">
        <source>Name</source>
        <translation>Nama</translation>
    </message>
    <message id="pingNodeHost">
        <source>Host (e.g. example.com)</source>
        <translation>Host (mis. example.com)</translation>
    </message>
    <message id="pingTimeout">
        <source>Timeout/Failure</source>
        <translation>Waktu habis/Gagal</translation>
    </message>
    <message id="settingsLanguage">
        <source>Language</source>
        <translation>Bahasa</translation>
    </message>
    <message id="settingsLanguageSystem">
        <source>System default</source>
        <translation>Bawaan sistem</translation>
    </message>
    <message id="settingsConnectionSection">
        <source>Connection</source>
        <translation>Koneksi</translation>
    </message>
    <message id="settingsPrivacySection">
        <source>Privacy</source>
        <translation>Privasi</translation>
    </message>
    <message id="settingsAboutSection">
        <source>About</source>
        <translation>Tentang</translation>
    </message>
    <message id="settingsAutoConnectTitle">
        <source>Auto-connect on launch</source>
        <translation>Hubungkan otomatis saat dibuka</translation>
    </message>
    <message id="settingsAutoConnectSubtitle">
        <source>Connect every time you open the app, even if you left the VPN off</source>
        <translation>Hubungkan setiap kali Anda membuka aplikasi, meskipun VPN terakhir kali dimatikan</translation>
    </message>
    <message id="settingsProtocol">
        <source>Protocol</source>
        <translation>Protokol</translation>
    </message>
    <message id="settingsProtocolNote">
        <source>Auto/TCP (VLESS+Reality) is the most reliable and stealthy. UDP (iOS) is faster on open networks and falls back to TCP when unavailable.</source>
        <translation>Auto/TCP (VLESS+Reality) adalah pilihan paling andal dan paling sulit terdeteksi. UDP (iOS) lebih cepat di jaringan terbuka dan beralih ke TCP jika tidak tersedia.</translation>
    </message>
    <message id="settingsAdBlock">
        <source>Ad Block</source>
        <translation>Pemblokir Iklan</translation>
    </message>
    <message id="settingsAdBlockSubtitle">
        <source>Block ads and trackers via DNS</source>
        <translation>Blokir iklan dan pelacak melalui DNS</translation>
    </message>
    <message id="settingsCustomDns">
        <source>Custom DNS</source>
        <translation>DNS Kustom</translation>
    </message>
    <message id="settingsCustomDnsHint">
        <source>e.g. %1</source>
        <translation>mis. %1</translation>
    </message>
    <message id="settingsTrustedAppsHeader">
        <source>Trusted apps (split tunnel)</source>
        <translation>Aplikasi tepercaya (split tunnel)</translation>
    </message>
    <message id="settingsSplitTunnelIosNote">
        <source>On iOS, Apple does not allow excluding individual apps from the VPN. If a bank, government or car-sharing app stops working while the VPN is on, turn the VPN off briefly or use a clean (residential) IP.</source>
        <translation>Di iOS, Apple tidak mengizinkan aplikasi tertentu dikecualikan dari VPN. Jika aplikasi bank, pemerintah, atau berbagi mobil berhenti berfungsi saat VPN aktif, matikan VPN sebentar atau gunakan IP bersih (residensial).</translation>
    </message>
    <message id="settingsWebsiteBypassTitle">
        <source>Websites outside the VPN</source>
        <translation>Situs web di luar VPN</translation>
    </message>
    <message id="settingsWebsiteBypassSubtitle">
        <source>These sites open directly, bypassing the VPN.</source>
        <translation>Situs-situs ini dibuka langsung, tanpa melalui VPN.</translation>
    </message>
    <message id="settingsWebsiteHint">
        <source>e.g. %1</source>
        <translation>mis. %1</translation>
    </message>
    <message id="settingsAddWebsite">
        <source>Add website</source>
        <translation>Tambah situs web</translation>
    </message>
    <message id="settingsInvalidDomain">
        <source>Enter a valid website, e.g. %1</source>
        <translation>Masukkan situs web yang valid, mis. %1</translation>
    </message>
    <message id="settingsPresetsNote">
        <source>Popular Russian apps and sites (banks, airlines, government) bypass the VPN automatically.</source>
        <translation>Aplikasi dan situs populer Rusia (bank, maskapai, layanan pemerintah) otomatis dibuka tanpa melalui VPN.</translation>
    </message>
    <message id="settingsVersion">
        <source>Version</source>
        <translation>Versi</translation>
    </message>
    <message id="linkPrivacyPolicy">
        <source>Privacy Policy</source>
        <translation>Kebijakan Privasi</translation>
    </message>
    <message id="settingsFeedback">
        <source>Feedback</source>
        <translation>Masukan</translation>
    </message>
    <message id="telegramChannelTitle">
        <source>Our Telegram</source>
        <translation>Telegram kami</translation>
    </message>
    <message id="telegramChannelSubtitle">
        <source>News and tips on staying connected</source>
        <translation>Berita dan tips agar tetap terhubung</translation>
    </message>
    <message id="telegramSupportTitle">
        <source>Telegram support</source>
        <translation>Dukungan Telegram</translation>
    </message>
    <message id="telegramSupportSubtitle">
        <source>Link your account and get help around the clock</source>
        <translation>Tautkan akun Anda dan dapatkan bantuan 24 jam</translation>
    </message>
</context>
</TS>
