<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>LauncherWindow</name>
    <message>
        <source>What the launcher is doing now</source>
        <translation>Was der Launcher gerade tut</translation>
    </message>
    <message>
        <source>Progress</source>
        <translation>Fortschritt</translation>
    </message>
    <message>
        <source>How far the current step has got</source>
        <translation>Wie weit der aktuelle Schritt ist</translation>
    </message>
    <message>
        <source>Uninstall</source>
        <translation>Deinstallieren</translation>
    </message>
    <message>
        <source>Remove the game folder with everything downloaded, after asking first</source>
        <translation>Entfernt nach einer Rückfrage den Spielordner mit allem Heruntergeladenen</translation>
    </message>
    <message>
        <source>Show Game Folder</source>
        <translation>Spielordner anzeigen</translation>
    </message>
    <message>
        <source>Open the game folder in the file browser</source>
        <translation>Öffnet den Spielordner in der Dateiverwaltung</translation>
    </message>
    <message>
        <source>Play</source>
        <translation>Spielen</translation>
    </message>
    <message>
        <source>Install or update the game, then start it</source>
        <translation>Installiert oder aktualisiert das Spiel und startet es dann</translation>
    </message>
    <message>
        <source>Size, speed and time left of the download</source>
        <translation>Größe, Geschwindigkeit und Restzeit des Downloads</translation>
    </message>
    <message>
        <source>Verify Files</source>
        <translation>Dateien prüfen</translation>
    </message>
    <message>
        <source>Check every game file and download the damaged and missing ones again</source>
        <translation>Prüft jede Spieldatei und lädt beschädigte und fehlende erneut herunter</translation>
    </message>
    <message>
        <source>What is installed, read from the game folder</source>
        <translation>Was installiert ist, aus dem Spielordner gelesen</translation>
    </message>
</context>
<context>
    <name>PipelineText</name>
    <message>
        <source>Preparing...</source>
        <translation>Vorbereitung …</translation>
    </message>
    <message>
        <source>Preparing</source>
        <translation>Vorbereitung</translation>
    </message>
    <message>
        <source>Checking compatibility layer version</source>
        <translation>Version der Kompatibilitätsschicht wird geprüft</translation>
    </message>
    <message>
        <source>Updating compatibility layer</source>
        <translation>Kompatibilitätsschicht wird aktualisiert</translation>
    </message>
    <message>
        <source>Extracting compatibility layer</source>
        <translation>Kompatibilitätsschicht wird entpackt</translation>
    </message>
    <message>
        <source>Checking client version</source>
        <translation>Version des Clients wird geprüft</translation>
    </message>
    <message>
        <source>Updating client</source>
        <translation>Client wird aktualisiert</translation>
    </message>
    <message>
        <source>Setting up the compatibility layer</source>
        <translation>Kompatibilitätsschicht wird eingerichtet</translation>
    </message>
    <message>
        <source>Launching client</source>
        <translation>Client wird gestartet</translation>
    </message>
    <message>
        <source>Game folder could not be created</source>
        <translation>Der Spielordner konnte nicht angelegt werden</translation>
    </message>
    <message>
        <source>Compatibility layer version could not be fetched</source>
        <translation>Die Version der Kompatibilitätsschicht konnte nicht abgerufen werden</translation>
    </message>
    <message>
        <source>Compatibility layer version could not be decoded</source>
        <translation>Die Version der Kompatibilitätsschicht konnte nicht gelesen werden</translation>
    </message>
    <message>
        <source>Compatibility layer version could not be checked</source>
        <translation>Die Version der Kompatibilitätsschicht konnte nicht geprüft werden</translation>
    </message>
    <message>
        <source>Compatibility layer update could not be downloaded</source>
        <translation>Das Update der Kompatibilitätsschicht konnte nicht heruntergeladen werden</translation>
    </message>
    <message>
        <source>Old compatibility layer version could not be removed</source>
        <translation>Die alte Version der Kompatibilitätsschicht konnte nicht entfernt werden</translation>
    </message>
    <message>
        <source>Compatibility layer archive could not be extracted</source>
        <translation>Das Archiv der Kompatibilitätsschicht konnte nicht entpackt werden</translation>
    </message>
    <message>
        <source>Compatibility layer archive could not be deleted</source>
        <translation>Das Archiv der Kompatibilitätsschicht konnte nicht gelöscht werden</translation>
    </message>
    <message>
        <source>Compatibility version info could not be stored</source>
        <translation>Die Versionsangabe der Kompatibilitätsschicht konnte nicht gespeichert werden</translation>
    </message>
    <message>
        <source>Game update could not be downloaded</source>
        <translation>Das Spielupdate konnte nicht heruntergeladen werden</translation>
    </message>
    <message>
        <source>Server hash query error</source>
        <translation>Die Prüfsummen konnten nicht vom Server abgefragt werden</translation>
    </message>
    <message>
        <source>Game client archive could not be extracted</source>
        <translation>Das Archiv des Spielclients konnte nicht entpackt werden</translation>
    </message>
    <message>
        <source>Game client archive could not be deleted</source>
        <translation>Das Archiv des Spielclients konnte nicht gelöscht werden</translation>
    </message>
    <message>
        <source>Game client folder could not be 	moved</source>
        <translation>Der Ordner des Spielclients konnte nicht verschoben werden</translation>
    </message>
    <message>
        <source>Compatibility layer could not be set up</source>
        <translation>Die Kompatibilitätsschicht konnte nicht eingerichtet werden</translation>
    </message>
    <message>
        <source>Client launch failed</source>
        <translation>Der Client konnte nicht gestartet werden</translation>
    </message>
    <message>
        <source>The game is not completely installed; press Play to finish the update</source>
        <translation>Das Spiel ist nicht vollständig installiert; klicken Sie auf „Spielen“, um die Aktualisierung abzuschließen</translation>
    </message>
    <message>
        <source>Game could not be uninstalled</source>
        <translation>Das Spiel konnte nicht deinstalliert werden</translation>
    </message>
    <message>
        <source>%1 (%2 MB downloaded)</source>
        <translation>%1 (%2 MB heruntergeladen)</translation>
    </message>
    <message>
        <source>The game is being updated by another launcher</source>
        <translation>Das Spiel wird gerade von einem anderen Launcher aktualisiert</translation>
    </message>
    <message>
        <source>Checking installed files</source>
        <translation>Installierte Dateien werden geprüft</translation>
    </message>
    <message>
        <source>All game files are correct</source>
        <translation>Alle Spieldateien sind in Ordnung</translation>
    </message>
    <message>
        <source>1 file repaired</source>
        <translation>1 Datei repariert</translation>
    </message>
    <message>
        <source>Game files could not be verified</source>
        <translation>Die Spieldateien konnten nicht geprüft werden</translation>
    </message>
    <message>
        <source>%1 (%2 of %3 MB)</source>
        <translation>%1 (%2 von %3 MB)</translation>
    </message>
    <message>
        <source>%1 files repaired</source>
        <translation>%1 Dateien repariert</translation>
    </message>
    <message>
        <source>The game stopped at start with exit status %1</source>
        <translation>Das Spiel hat sich beim Start mit dem Exit-Status %1 beendet</translation>
    </message>
    <message>
        <source>The game stopped at start by signal %1</source>
        <translation>Das Spiel wurde beim Start durch das Signal %1 beendet</translation>
    </message>
    <message>
        <source>Setting up the compatibility layer anew; the unfinished prefix was moved to %1</source>
        <translation>Kompatibilitätsschicht wird neu eingerichtet; das unvollständige Präfix wurde nach %1 verschoben</translation>
    </message>
    <message>
        <source>Repairing game files</source>
        <translation>Spieldateien werden repariert</translation>
    </message>
    <message>
        <source>Installing game files</source>
        <translation>Spieldateien werden installiert</translation>
    </message>
    <message>
        <source>The game was installed</source>
        <translation>Das Spiel wurde installiert</translation>
    </message>
    <message>
        <source>The record of the installed release was damaged; the published release was accepted</source>
        <translation>Der Vermerk über die installierte Version war beschädigt; die veröffentlichte Version wurde übernommen</translation>
    </message>
    <message>
        <source>The update server could not be reached (connection refused). Check the connection and press Play again, or Play Offline.</source>
        <translation>Der Update-Server war nicht erreichbar (Verbindung abgelehnt). Prüfen Sie die Verbindung und klicken Sie erneut auf „Spielen“ oder auf „Offline spielen“.</translation>
    </message>
    <message>
        <source>The update server could not be found (unknown server name). Check the connection and press Play again, or Play Offline.</source>
        <translation>Der Update-Server wurde nicht gefunden (unbekannter Servername). Prüfen Sie die Verbindung und klicken Sie erneut auf „Spielen“ oder auf „Offline spielen“.</translation>
    </message>
    <message>
        <source>The update server did not answer in time. Check the connection and press Play again, or Play Offline.</source>
        <translation>Der Update-Server hat nicht rechtzeitig geantwortet. Prüfen Sie die Verbindung und klicken Sie erneut auf „Spielen“ oder auf „Offline spielen“.</translation>
    </message>
    <message>
        <source>The download stalled or the connection broke off. Press Play again to continue the update.</source>
        <translation>Der Download ist stehen geblieben oder die Verbindung wurde unterbrochen. Klicken Sie erneut auf „Spielen“, um das Update fortzusetzen.</translation>
    </message>
    <message>
        <source>The update server does not have a file the launcher needs (not found). Try again later; if this goes on, contact support.</source>
        <translation>Auf dem Update-Server fehlt eine Datei, die der Launcher braucht (nicht gefunden). Versuchen Sie es später erneut; wenn das anhält, wenden Sie sich an den Support.</translation>
    </message>
    <message>
        <source>The update server reported an error. Try again later.</source>
        <translation>Der Update-Server hat einen Fehler gemeldet. Versuchen Sie es später erneut.</translation>
    </message>
    <message>
        <source>The update server&apos;s identity could not be verified. Check the computer&apos;s date and time, then press Play again.</source>
        <translation>Die Identität des Update-Servers konnte nicht bestätigt werden. Prüfen Sie Datum und Uhrzeit des Computers und klicken Sie dann erneut auf „Spielen“.</translation>
    </message>
    <message>
        <source>A downloaded file arrived damaged. Press Play again to download it anew.</source>
        <translation>Eine heruntergeladene Datei kam beschädigt an. Klicken Sie erneut auf „Spielen“, um sie neu herunterzuladen.</translation>
    </message>
    <message>
        <source>Some game files are damaged or missing and cannot be repaired without the update server. Connect and use Verify Files again.</source>
        <translation>Einige Spieldateien sind beschädigt oder fehlen und können ohne den Update-Server nicht repariert werden. Stellen Sie eine Verbindung her und verwenden Sie erneut „Dateien prüfen“.</translation>
    </message>
    <message>
        <source>The installed game files are intact, but the update server could not be asked for newer ones.</source>
        <translation>Die installierten Spieldateien sind intakt, aber der Update-Server konnte nicht nach neueren gefragt werden.</translation>
    </message>
    <message>
        <source>The game is already running</source>
        <translation>Das Spiel läuft bereits</translation>
    </message>
    <message>
        <source>Close the game first, then try again.</source>
        <translation>Beenden Sie zuerst das Spiel und versuchen Sie es dann erneut.</translation>
    </message>
    <message>
        <source>The download server is still publishing this update; try again in a few minutes.</source>
        <translation>Der Download-Server veröffentlicht dieses Update gerade noch; versuchen Sie es in ein paar Minuten erneut.</translation>
    </message>
    <message>
        <source>The logs are in %1</source>
        <translation>Die Protokolle liegen in %1</translation>
    </message>
    <message>
        <source>The game stopped unexpectedly last time (exit status %1)</source>
        <translation>Das Spiel wurde beim letzten Mal unerwartet beendet (Exit-Status %1)</translation>
    </message>
    <message>
        <source>The game stopped unexpectedly last time (signal %1)</source>
        <translation>Das Spiel wurde beim letzten Mal unerwartet beendet (Signal %1)</translation>
    </message>
    <message>
        <source>The game could not start. Show Logs opens its logs; Verify Files checks and repairs the game files.</source>
        <translation>Das Spiel konnte nicht starten. „Protokolle anzeigen“ öffnet seine Protokolle; „Dateien prüfen“ prüft und repariert die Spieldateien.</translation>
    </message>
    <message>
        <source>Updated to the published release</source>
        <translation>Auf die veröffentlichte Version aktualisiert</translation>
    </message>
    <message>
        <source>%1 (%2 of %3 KB)</source>
        <translation>%1 (%2 von %3 KB)</translation>
    </message>
</context>
<context>
    <name>TransferFigures</name>
    <message>
        <source>%1 of %2 MB</source>
        <translation>%1 von %2 MB</translation>
    </message>
    <message>
        <source>%1 MB</source>
        <translation>%1 MB</translation>
    </message>
    <message>
        <source>%1 KB</source>
        <translation>%1 KB</translation>
    </message>
    <message>
        <source>%1 of %2 files</source>
        <translation>%1 von %2 Dateien</translation>
    </message>
    <message>
        <source>%1 MB/s</source>
        <translation>%1 MB/s</translation>
    </message>
    <message>
        <source>%1 KB/s</source>
        <translation>%1 KB/s</translation>
    </message>
    <message>
        <source>about %1 s left</source>
        <translation>noch etwa %1 s</translation>
    </message>
    <message>
        <source>about %1 min left</source>
        <translation>noch etwa %1 min</translation>
    </message>
    <message>
        <source>about %1 h %2 min left</source>
        <translation>noch etwa %1 h %2 min</translation>
    </message>
    <message>
        <source>limit %1 MB/s</source>
        <translation>Limit %1 MB/s</translation>
    </message>
    <message>
        <source>limit %1 KB/s</source>
        <translation>Limit %1 KB/s</translation>
    </message>
</context>
<context>
    <name>velmora::LauncherWindowController</name>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Game is already uninstalled</source>
        <translation>Das Spiel ist bereits deinstalliert</translation>
    </message>
    <message>
        <source>Do you want to uninstall Velmora Dovavi?</source>
        <translation>Möchten Sie Velmora Dovavi deinstallieren?</translation>
    </message>
    <message>
        <source>This will remove all the downloaded game data, saved accounts etc.</source>
        <translation>Dabei werden alle heruntergeladenen Spieldaten, gespeicherten Konten usw. entfernt.</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Uninstall</source>
        <translation>Deinstallieren</translation>
    </message>
    <message>
        <source>Game folder could not be opened</source>
        <translation>Der Spielordner konnte nicht geöffnet werden</translation>
    </message>
    <message>
        <source>The game is not installed yet – try launching the game at least once</source>
        <translation>Das Spiel ist noch nicht installiert – starten Sie das Spiel mindestens einmal</translation>
    </message>
    <message>
        <source>No program could open %1</source>
        <translation>Kein Programm konnte %1 öffnen</translation>
    </message>
    <message>
        <source>Play Offline</source>
        <translation>Offline spielen</translation>
    </message>
    <message>
        <source>Not installed</source>
        <translation>Nicht installiert</translation>
    </message>
    <message>
        <source>Client %1 · Compatibility layer %2 · %3 on disk</source>
        <translation>Client %1 · Kompatibilitätsschicht %2 · %3 belegt</translation>
    </message>
    <message>
        <source>Velmora Dovavi is running</source>
        <translation>Velmora Dovavi läuft</translation>
    </message>
    <message>
        <source>Show Logs</source>
        <translation>Protokolle anzeigen</translation>
    </message>
    <message>
        <source>Velmora Launcher %1</source>
        <translation>Velmora Launcher %1</translation>
    </message>
    <message>
        <source>Help</source>
        <translation>Hilfe</translation>
    </message>
    <message>
        <source>Report a problem</source>
        <translation>Problem melden</translation>
    </message>
    <message>
        <source>Preferences</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>Set a limit on the download speed</source>
        <translation>Eine Grenze für die Download-Geschwindigkeit setzen</translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>Hold the downloads, or let them go on</source>
        <translation>Die Downloads anhalten oder fortsetzen</translation>
    </message>
    <message>
        <source>Resume</source>
        <translation>Fortsetzen</translation>
    </message>
    <message>
        <source>Paused</source>
        <translation>Angehalten</translation>
    </message>
    <message>
        <source>Update available</source>
        <translation>Update verfügbar</translation>
    </message>
</context>
<context>
    <name>velmora::PreferencesDialog</name>
    <message>
        <source>Preferences</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>&amp;Limit the download speed to</source>
        <translation>Download-Geschwindigkeit &amp;begrenzen auf</translation>
    </message>
    <message>
        <source> KB/s</source>
        <translation> KB/s</translation>
    </message>
    <message>
        <source>Download speed limit in KB/s</source>
        <translation>Grenze der Download-Geschwindigkeit in KB/s</translation>
    </message>
</context>
<context>
    <name>velmora::SingleInstance</name>
    <message>
        <source>No folder for the launcher&apos;s lock: %1</source>
        <translation>Kein Ordner für die Sperre des Launchers: %1</translation>
    </message>
    <message>
        <source>The lock file %1 cannot be made</source>
        <translation>Die Sperrdatei %1 lässt sich nicht anlegen</translation>
    </message>
    <message>
        <source>Another launcher is running but does not answer</source>
        <translation>Ein anderer Launcher läuft, antwortet aber nicht</translation>
    </message>
</context>
</TS>
