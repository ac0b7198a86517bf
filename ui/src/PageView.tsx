import type { PageState } from "./types";
import logo from "./assets/kelvantor-logo.svg";
import { Fab } from "./components/Fab";
import { CloseSymbol, InfoOutlinedSymbol, QuestionMarkSymbol } from "./components/icons";
import { ProgressRing } from "./components/ProgressRing";
import { Toast } from "./components/Toast";
import { VERSION } from "./constants";
import { HelpContent } from "./help/HelpContent";

interface Props {
  state: PageState;
  selectFile: () => void;
  togglePort: (port: string) => void;
  requestUpgrade: () => void;
  hideToast: () => void;
  toggleHelp: () => void;
  openSupportPage: () => void;
}

function HelpView({ openSupportPage }: Pick<Props, "openSupportPage">) {
  return (
    <div class="helpContainer">
      <HelpContent />
      <button
        class="supportButton"
        style={{ marginTop: "5px", marginBottom: "15px" }}
        onClick={openSupportPage}
      >
        Open Support Page
      </button>
      <br />
      <span>
        <InfoOutlinedSymbol small /> v{VERSION}
      </span>
    </div>
  );
}

function MainView({ state, selectFile, togglePort, requestUpgrade, hideToast }: Props) {
  return (
    <div class="container">
      <div class="fileSelector">
        <button class="fileButton" onClick={selectFile}>
          Select File
        </button>
        <span class="filePath">{state.selectedFile?.path ?? "No file selected"}</span>
      </div>
      <div class="portSelector">
        <span>Detected Beltpacks ({state.beltpacks.length}/8):</span>
        {state.beltpacks.map((beltpack) => {
          const progress = state.progressByPort[beltpack.name] || 0;
          return (
            <div
              key={beltpack.name}
              class="portRow"
              style={{ display: "flex", alignItems: "center", justifyContent: "space-between" }}
            >
              <label class="port portLabel" style={{ flex: 1 }}>
                <input
                  type="checkbox"
                  value={beltpack.id}
                  checked={state.selectedPorts.includes(beltpack.name)}
                  onChange={() => togglePort(beltpack.name)}
                />
                {"\u00a0KVRN-BP-" + beltpack.id}
              </label>
              {state.upgradingPorts.has(beltpack.name) && (
                <div style={{ flex: 1 }}>
                  <ProgressRing value={progress} text={`${progress}%`} textSize="30px" />
                </div>
              )}
            </div>
          );
        })}
      </div>
      <div class="upgradeButton">
        <button onClick={requestUpgrade}>Update</button>
      </div>
      <div class="toast-container p-3">
        <Toast show={state.toastVisible} title="Notification" onClose={hideToast}>
          {state.toastMessage}
        </Toast>
      </div>
    </div>
  );
}

/** The page's element tree, drawn from its state. */
export function PageView(props: Props) {
  const { state, toggleHelp } = props;
  return (
    <div>
      <header class="header">
        <img class="header-logo" src={logo} alt="Kelvantor Logo" />
      </header>
      {state.helpVisible ? (
        <HelpView openSupportPage={props.openSupportPage} />
      ) : (
        <MainView {...props} />
      )}
      <Fab
        label="help"
        style={{ position: "fixed", bottom: "16px", right: "16px" }}
        onClick={toggleHelp}
      >
        {state.helpVisible ? <CloseSymbol /> : <QuestionMarkSymbol />}
      </Fab>
      <footer class="footer">
        <span>© 2025 Kelvantor. All rights reserved.</span>
      </footer>
    </div>
  );
}
