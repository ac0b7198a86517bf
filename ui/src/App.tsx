import { useEffect, useState } from "preact/hooks";
import { invoke } from "./shell";

interface Port {
  id: string;
  name: string;
}

export function App() {
  const [answer, setAnswer] = useState("");
  useEffect(() => {
    invoke<Port[]>("get_serial_ports").then(
      (ports) => setAnswer(JSON.stringify(ports)),
      (error: string) => setAnswer(error),
    );
  }, []);
  return <div>{answer}</div>;
}
