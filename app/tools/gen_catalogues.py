# -*- coding: utf-8 -*-
import xml.sax.saxutils as su
M = [
("PLACE_DOC", "Place a page under the camera.", "Posez une page sous la caméra.", "Legen Sie eine Seite unter die Kamera.", "Coloque una página bajo la cámara."),
("CLEAR_SURF", "Please clear the tray. The camera cannot see it.", "Veuillez dégager le plateau. La caméra ne le voit pas.", "Bitte räumen Sie die Ablage frei. Die Kamera sieht sie nicht.", "Por favor, despeje la bandeja. La cámara no la ve."),
("TEXT_NOT_FOUND", "No text found on this page.", "Aucun texte trouvé sur cette page.", "Auf dieser Seite wurde kein Text gefunden.", "No se encontró texto en esta página."),
("END_OF_TEXT", "End of text.", "Fin du texte.", "Ende des Textes.", "Fin del texto."),
("TOP_OF_TEXT", "Start of text.", "Début du texte.", "Anfang des Textes.", "Inicio del texto."),
("WAIT_FOR_OCR_TO_COMPLETE", "Please wait, the page is still being read.", "Veuillez patienter, la page est encore en cours de lecture.", "Bitte warten, die Seite wird noch erkannt.", "Espere, la página todavía se está leyendo."),
("NAVIGATION_BY_SYMBOL", "Move by character.", "Déplacement par caractère.", "Bewegen nach Zeichen.", "Mover por carácter."),
("NAVIGATION_BY_WORD", "Move by word.", "Déplacement par mot.", "Bewegen nach Wort.", "Mover por palabra."),
("NAVIGATION_BY_SENTENCE", "Move by sentence.", "Déplacement par phrase.", "Bewegen nach Satz.", "Mover por frase."),
("NAVIGATION_BY_PARAGRAPH", "Move by paragraph.", "Déplacement par paragraphe.", "Bewegen nach Absatz.", "Mover por párrafo."),
("NAVIGATION_BY_PAGE", "Move by page.", "Déplacement par page.", "Bewegen nach Seite.", "Mover por página."),
("NAVIGATION_BY_BOOK", "Move by book.", "Déplacement par livre.", "Bewegen nach Buch.", "Mover por libro."),
("READ_NORMAL", "Columns will be read normally.", "Les colonnes seront lues normalement.", "Spalten werden normal gelesen.", "Las columnas se leerán normalmente."),
("READ_THRU_COLUMNS", "The next page will be read straight across its columns.", "La prochaine page sera lue en travers des colonnes.", "Die nächste Seite wird quer über die Spalten gelesen.", "La próxima página se leerá a través de las columnas."),
("GESTURES_ON", "Hand gestures on.", "Gestes de la main activés.", "Handgesten eingeschaltet.", "Gestos de la mano activados."),
("GESTURES_OFF", "Hand gestures off.", "Gestes de la main désactivés.", "Handgesten ausgeschaltet.", "Gestos de la mano desactivados."),
("KEYS_LOCK_ON", "Keys locked.", "Touches verrouillées.", "Tasten gesperrt.", "Teclas bloqueadas."),
("KEYS_LOCK_OFF", "Keys unlocked.", "Touches déverrouillées.", "Tasten entsperrt.", "Teclas desbloqueadas."),
("SPEECH_SPEED_UP", "Faster.", "Plus rapide.", "Schneller.", "Más rápido."),
("SPEECH_SPEED_DN", "Slower.", "Plus lent.", "Langsamer.", "Más lento."),
("VOLUME_UP", "Louder.", "Plus fort.", "Lauter.", "Más alto."),
("VOLUME_DN", "Softer.", "Moins fort.", "Leiser.", "Más bajo."),
("VOICE_SET_TO", "Voice", "Voix", "Stimme", "Voz"),
("VOICE_SET_AUTO", "Automatic voices", "Voix automatiques", "Automatische Stimmen", "Voces automáticas"),
("PAGE_SAVED", "Page saved.", "Page enregistrée.", "Seite gespeichert.", "Página guardada."),
("ERROR_GENERAL", "Sorry, that did not work.", "Désolé, cela n'a pas fonctionné.", "Das hat leider nicht geklappt.", "Lo siento, no ha funcionado."),
("PAGE_RECALL", "Reading the saved page.", "Lecture de la page enregistrée.", "Die gespeicherte Seite wird gelesen.", "Leyendo la página guardada."),
("BUTTON_HELP", "Help. Press a key to hear what it does.", "Aide. Appuyez sur une touche pour savoir ce qu'elle fait.", "Hilfe. Drücken Sie eine Taste, um zu hören, was sie tut.", "Ayuda. Pulse una tecla para saber qué hace."),
("BUTTON_PAUSE_RESUME", "Pause and resume reading.", "Pause et reprise de la lecture.", "Lesen anhalten und fortsetzen.", "Pausar y reanudar la lectura."),
("BUTTON_ARROW_UP", "Up: previous way of moving.", "Haut : mode de déplacement précédent.", "Oben: vorherige Bewegungsart.", "Arriba: modo de movimiento anterior."),
("BUTTON_ARROW_DOWN", "Down: next way of moving.", "Bas : mode de déplacement suivant.", "Unten: nächste Bewegungsart.", "Abajo: modo de movimiento siguiente."),
("BUTTON_ARROW_LEFT", "Left: move back.", "Gauche : reculer.", "Links: zurück.", "Izquierda: retroceder."),
("BUTTON_ARROW_RIGHT", "Right: move forward.", "Droite : avancer.", "Rechts: vorwärts.", "Derecha: avanzar."),
("BUTTON_VOICE", "Change the voice.", "Changer de voix.", "Stimme wechseln.", "Cambiar la voz."),
("BUTTON_SPELL", "Spell the current word.", "Épeler le mot actuel.", "Aktuelles Wort buchstabieren.", "Deletrear la palabra actual."),
("BUTTON_SAVE", "Save the page. Hold it and press a number key.", "Enregistrer la page. Maintenez-la et appuyez sur une touche chiffre.", "Seite speichern. Halten und eine Zifferntaste drücken.", "Guardar la página. Manténgala y pulse una tecla numérica."),
("BUTTON_RECALL", "Read a saved page. Hold it and press a number key.", "Lire une page enregistrée. Maintenez-la et appuyez sur une touche chiffre.", "Gespeicherte Seite lesen. Halten und eine Zifferntaste drücken.", "Leer una página guardada. Manténgala y pulse una tecla numérica."),
("MAIN_BATTERY_LEVEL", "Battery level", "Niveau de batterie", "Akkustand", "Nivel de batería"),
("BT_DEVICE_IS_OFF", "The Bluetooth device is off. Sound stays on the speaker.", "L'appareil Bluetooth est éteint. Le son reste sur le haut-parleur.", "Das Bluetooth-Gerät ist aus. Der Ton bleibt am Lautsprecher.", "El dispositivo Bluetooth está apagado. El sonido sigue en el altavoz."),
("USB_KEY_INSERTED", "USB key inserted. Pages will be saved to it.", "Clé USB insérée. Les pages y seront enregistrées.", "USB-Stick eingesteckt. Seiten werden darauf gespeichert.", "Memoria USB insertada. Las páginas se guardarán en ella."),
("USB_KEY_REMOVED", "USB key removed.", "Clé USB retirée.", "USB-Stick entfernt.", "Memoria USB retirada."),
("ERROR_USB", "The page could not be saved to the USB key.", "La page n'a pas pu être enregistrée sur la clé USB.", "Die Seite konnte nicht auf dem USB-Stick gespeichert werden.", "No se pudo guardar la página en la memoria USB."),
("USB_FILES_TO_CONVERT", "pages to convert.", "pages à convertir.", "Seiten zum Umwandeln.", "páginas por convertir."),
("USB_KEY_CONV_PAGE", "Page converted.", "Page convertie.", "Seite umgewandelt.", "Página convertida."),
("USB_CONVERT_COMPLETE", "All pages converted.", "Toutes les pages sont converties.", "Alle Seiten umgewandelt.", "Todas las páginas convertidas."),
("USB_IMAGE_PROCESSING_CANCELED", "Conversion cancelled.", "Conversion annulée.", "Umwandlung abgebrochen.", "Conversión cancelada."),
("USB_OPENING_BOOK_PAGE", "Opening the page.", "Ouverture de la page.", "Seite wird geöffnet.", "Abriendo la página."),
("USB_NO_SAVED_BOOKS", "There are no saved books.", "Il n'y a aucun livre enregistré.", "Es gibt keine gespeicherten Bücher.", "No hay libros guardados."),
("USB_BOOK_HAS_NO_PAGES", "This book has no pages.", "Ce livre n'a aucune page.", "Dieses Buch hat keine Seiten.", "Este libro no tiene páginas."),
("USB_FIRST_PAGE", "First page.", "Première page.", "Erste Seite.", "Primera página."),
("USB_LAST_PAGE", "Last page.", "Dernière page.", "Letzte Seite.", "Última página."),
("USB_FIRST_BOOK", "First book.", "Premier livre.", "Erstes Buch.", "Primer libro."),
("USB_LAST_BOK", "Last book.", "Dernier livre.", "Letztes Buch.", "Último libro."),
("MENU_MENU", "Main menu", "Menu principal", "Hauptmenü", "Menú principal"),
("MENU_LANGUAGE", "Languages and voices", "Langues et voix", "Sprachen und Stimmen", "Idiomas y voces"),
("MENU_OPTIONS", "Options", "Options", "Optionen", "Opciones"),
("MENU_ABOUT", "About this device", "À propos de l'appareil", "Über dieses Gerät", "Acerca del dispositivo"),
("MENU_BLUETOOTH", "Bluetooth", "Bluetooth", "Bluetooth", "Bluetooth"),
("MENU_BOOK_READING", "Saved books", "Livres enregistrés", "Gespeicherte Bücher", "Libros guardados"),
("MENU_BOOK_PAGES", "Pages", "Pages", "Seiten", "Páginas"),
("MENU_SCAN_DEV", "Search for devices", "Rechercher des appareils", "Geräte suchen", "Buscar dispositivos"),
("MENU_PAIRED_DEV", "Paired devices", "Appareils associés", "Gekoppelte Geräte", "Dispositivos vinculados"),
("MENU_EXIT", "Exit", "Quitter", "Beenden", "Salir"),
("MENU_MSG_EXITED", "Menu closed.", "Menu fermé.", "Menü geschlossen.", "Menú cerrado."),
("MENU_ENABLED", "on", "activé", "ein", "activado"),
("MENU_DISABLED", "off", "désactivé", "aus", "desactivado"),
("MENU_ENABLE_FLASH", "Camera flash", "Flash de la caméra", "Kamerablitz", "Flash de la cámara"),
("MENU_SERIAL", "Serial number", "Numéro de série", "Seriennummer", "Número de serie"),
("MENU_VERSION", "Software version", "Version du logiciel", "Softwareversion", "Versión del software"),
("MENU_FIRMWARE_VERSION", "Firmware version", "Version du micrologiciel", "Firmwareversion", "Versión del firmware"),
("MENU_OCR_LIB", "Text recognition version", "Version de la reconnaissance de texte", "Version der Texterkennung", "Versión del reconocimiento de texto"),
("MENU_MSG_SCANNING", "Searching.", "Recherche en cours.", "Suche läuft.", "Buscando."),
("MSG_BLUETOOTH_SCAN_FINISHED", "Search finished.", "Recherche terminée.", "Suche beendet.", "Búsqueda terminada."),
("MENU_MSG_BLUETOOTH_ERROR", "Bluetooth is not working.", "Le Bluetooth ne fonctionne pas.", "Bluetooth funktioniert nicht.", "El Bluetooth no funciona."),
("MENU_MSG_PAIRING", "Pairing.", "Association en cours.", "Kopplung läuft.", "Vinculando."),
("MENU_MSG_PAIRED_DEV", "Connected to", "Connecté à", "Verbunden mit", "Conectado a"),
("MENU_MSG_PAIR_ERROR", "Could not connect to", "Impossible de se connecter à", "Keine Verbindung mit", "No se pudo conectar a"),
("MENU_MSG_UNPAIR", "Device removed.", "Appareil supprimé.", "Gerät entfernt.", "Dispositivo eliminado."),
]
S = [
("PUNCT_SPACE", "space", "espace", "Leerzeichen", "espacio"),
("PUNCT_EOL", "end of line", "fin de ligne", "Zeilenende", "fin de línea"),
("PUNCT_TAB", "tab", "tabulation", "Tabulator", "tabulador"),
("æ", "a e ligature", "e dans l'a", "ä Ligatur", "a e ligadura"),
("ø", "o with stroke", "o barré", "durchgestrichenes o", "o barrada"),
("å", "a with ring", "a rond en chef", "a mit Ring", "a con anillo"),
]
def write(path, root, rows):
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n<%s>\n' % root)
        for key, *texts in rows:
            f.write("  <%s>\n" % key)
            for lang, t in zip(("eng", "fra", "deu", "spa"), texts):
                f.write("    <%s>%s</%s>\n" % (lang, su.escape(t), lang))
            f.write("  </%s>\n" % key)
        f.write("</%s>\n" % root)
import sys
d = sys.argv[1]
write(d + "/NelvoTranslate.xml", "NelvoTranslate", M)
write(d + "/NelvoSpellSymbols.xml", "NelvoSpellSymbols", S)
print(len(M), len(S))
