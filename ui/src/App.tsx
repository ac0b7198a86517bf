import { PageView } from "./PageView";
import { usePage } from "./usePage";

/** The upgrade page: its logic in page.ts, run by usePage, drawn by PageView. */
export function App() {
  const [state, dispatch] = usePage();
  return (
    <PageView
      state={state}
      selectFile={() => dispatch({ type: "selectFile" })}
      togglePort={(port) => dispatch({ type: "togglePort", port })}
      requestUpgrade={() => dispatch({ type: "requestUpgrade" })}
      hideToast={() => dispatch({ type: "hideToast" })}
      toggleHelp={() => dispatch({ type: "toggleHelp" })}
      openSupportPage={() => dispatch({ type: "openSupportPage" })}
    />
  );
}
