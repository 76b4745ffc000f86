import {createRoot} from 'react-dom/client';
import {App} from './App.jsx';
import './styles.css';

// The theme follows the system's preference, also when it changes.
const dark = window.matchMedia('(prefers-color-scheme: dark)');
function applyTheme() {
  const root = document.documentElement;
  root.classList.toggle('dark', dark.matches);
  root.style.colorScheme = dark.matches ? 'dark' : 'light';
}
applyTheme();
dark.addEventListener('change', applyTheme);

createRoot(document.getElementById('root')).render(<App />);
